// SPDX-License-Identifier: LGPL-2.1-or-later
// "start":"exact" ends exactly too: the last picture shown is the last one
// before the end. Into a container that cannot hide pictures (Matroska,
// WebM, MPEG-TS) the pictures from the last key frame before the end are
// encoded anew where a copy would write a picture past the end. Checked
// against the ffmpeg tool's decode of the input trimmed to the same range
// (on the file's clock): the same pictures, the copied ones bit-identical,
// the encoded ones close (PSNR), a clean decode, increasing decode times,
// nothing shown past the end, and a dry run that says the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/exact_media.h"
#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/sanitizers.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

constexpr double kMinimumPsnr = 40.0;

// The exact-start tests' HEVC source.
std::string hevc_main10_mp4() {
  return hevc_main10_hvc1_mp4();
}

struct Outcome {
  int state = -1;
  nlohmann::json result;
};

Outcome cut(const std::string& in, const std::string& out, int64_t start_ms, int64_t end_ms,
            const std::string& options) {
  char error[256] = "";
  SessionHolder session(videocut_start_with(in.c_str(), out.c_str(), start_ms, end_ms,
                                            options.c_str(), error, sizeof error));
  Outcome outcome;
  if (session.id() < 0) {
    outcome.result = {{"refused", error}};
    return outcome;
  }
  outcome.state = wait_for_final_state(session.id());
  outcome.result = nlohmann::json::parse(videocut_result(session.id()), nullptr, false);
  return outcome;
}

// An FFmpeg without the encoder (the bundled LGPL build has no libx264)
// refuses encoded starts and ends; those rows are skipped there.
bool lacks_encoder(const Outcome& outcome) {
  return outcome.state == VIDEOCUT_FAILED &&
         outcome.result.value("error", "") == VIDEOCUT_ERROR_NO_ENCODER;
}

// The input's pictures from the start to the end on its own clock (the
// ffmpeg tool run with -copyts): the file's clock moved by where the file
// starts, as the library moves it. The library takes a picture at the
// start's millisecond as the probe rounds it, up to half a millisecond from
// its exact time.
std::string trimmed(const std::string& in, int64_t start_ms, int64_t end_ms) {
  const int64_t offset_ms = file_start_ms(in);
  char text[96];
  std::snprintf(text, sizeof text, "trim=start=%.4f:end=%.4f",
                (static_cast<double>(start_ms + offset_ms) - 0.5) / 1000.0,
                static_cast<double>(end_ms + offset_ms) / 1000.0);
  return text;
}

// The MD5 of each decoded picture of the first video stream, in the order
// shown, after the filters given; none repeated or dropped for a frame rate.
std::vector<std::string> picture_hashes(const std::string& path, const std::string& filters = "") {
  const std::string text = run("ffmpeg -v error -copyts -i " + shell_quote(path) +
                               (filters.empty() ? "" : " -vf " + filters) +
                               " -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
  std::vector<std::string> hashes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

// The lowest PSNR of the output's pictures [from, from + count) against the
// same pictures of the input's decode trimmed to the range.
double lowest_psnr(const std::string& out, const std::string& in, int64_t start_ms, int64_t end_ms,
                   int64_t from, int64_t count) {
  const std::string pick = "trim=start_frame=" + std::to_string(from) +
                           ":end_frame=" + std::to_string(from + count) + ",setpts=PTS-STARTPTS";
  const std::string text = run("ffmpeg -v info -nostats -copyts -i " + shell_quote(out) + " -i " +
                               shell_quote(in) + " -lavfi '[0:v]setpts=PTS-STARTPTS," + pick +
                               "[a];[1:v]" + trimmed(in, start_ms, end_ms) +
                               ",setpts=PTS-STARTPTS," + pick + "[b];[a][b]psnr' -f null - 2>&1");
  const size_t at = text.find(" min:");
  if (at == std::string::npos) return 0.0;
  return std::strtod(text.c_str() + at + 5, nullptr);
}

// The span from the first picture shown to the last one's start, in
// seconds, as ffprobe decodes them.
double shown_span_seconds(const std::string& path) {
  const nlohmann::json frames =
      ffprobe_json("-select_streams v:0 -show_entries frame=pts_time", path);
  double first = 0.0;
  double last = 0.0;
  bool any = false;
  for (const nlohmann::json& frame : frames.value("frames", nlohmann::json::array())) {
    if (!frame.contains("pts_time")) continue;
    const double time = std::strtod(frame["pts_time"].get<std::string>().c_str(), nullptr);
    first = any ? std::min(first, time) : time;
    last = any ? std::max(last, time) : time;
    any = true;
  }
  return last - first;
}

std::string options_for(const char* exact, bool dry_run = false) {
  return std::string(R"({"clock":"file","start":"exact","exact":")") + exact + "\"" +
         (dry_run ? R"(,"dry_run":true})" : "}");
}

struct EndCase {
  const char* name;
  std::string (*input)();
  int64_t start_ms;  // on the file's clock
  int64_t end_ms;
  const char* extension;
  const char* start_mode;  // as reported
  bool end_encoded;        // by the end's own coders
};

std::ostream& operator<<(std::ostream& out, const EndCase& c) {
  return out << c.name;
}

const EndCase kCases[] = {
    {"h264_to_mkv_start_encoded", h264_high_mp4, 2520, 6480, "mkv", "encode", true},
    {"h264_to_ts_start_encoded", h264_high_mp4, 2520, 6480, "ts", "encode", true},
    {"h264_to_ts_start_on_keyframe", h264_high_mp4, 2000, 6480, "ts", "copy", true},
    {"h264_end_in_first_group", h264_high_mp4, 2000, 3480, "mkv", "copy", true},
    // Read before the start's seek, the input is sought back to its start.
    {"h264_from_the_input_start", h264_high_mp4, 0, 6480, "mkv", "copy", true},
    {"h264_end_on_keyframe_needs_nothing", h264_high_mp4, 2520, 6000, "mkv", "encode", false},
    {"open_gop_mkv", h264_open_gop_mkv, 4000, 9480, "mkv", "copy", true},
    {"hevc_main10_to_mkv", hevc_main10_mp4, 2000, 4480, "mkv", "copy", true},
    // The head reaches the last key frame before the end: it encodes the
    // end itself.
    {"hevc_main10_head_ends", hevc_main10_mp4, 2520, 4480, "mkv", "encode", false},
    {"mpeg2_closed_to_ts", mpeg2_closed_ts, 2000, 4480, "ts", "encode", false},
    {"mpeg2_closed_start_on_keyframe", mpeg2_closed_ts, 1971, 4480, "ts", "copy", true},
    // VP9 without reordering needs no picture past the end.
    {"vp9_webm", vp9_webm, 2520, 4480, "webm", "encode", false},
};

class ExactEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ExactEndTest, LastPictureIsTheLastBeforeTheEnd) {
  const EndCase& c = GetParam();
  if (kSkipsHevcEncoding && c.input == hevc_main10_mp4) GTEST_SKIP() << "libx265 under a sanitizer";
  const std::string in = c.input();
  const std::string out = scratch_dir(c.name) + "/out." + c.extension;
  const Outcome outcome = cut(in, out, c.start_ms, c.end_ms, options_for("auto"));
  if (lacks_encoder(outcome)) GTEST_SKIP() << outcome.result.dump();
  ASSERT_EQ(outcome.state, VIDEOCUT_DONE) << outcome.result.dump();
  const nlohmann::json& result = outcome.result;
  EXPECT_EQ(result.value("start_mode", ""), c.start_mode);
  const int64_t encoded = result.value("encoded_pictures", int64_t{-1});
  const int64_t end_encoded = result.value("encoded_end_pictures", int64_t{-1});
  EXPECT_EQ(end_encoded > 0, c.end_encoded) << result.dump();
  const int64_t head = encoded - end_encoded;
  EXPECT_EQ(result.value("end_ms", int64_t{-1}), c.end_ms) << result.dump();

  const std::vector<std::string> expected = picture_hashes(in, trimmed(in, c.start_ms, c.end_ms));
  const std::vector<std::string> got = picture_hashes(out);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(got.size(), expected.size()) << result.dump();
  const auto pictures = static_cast<int64_t>(got.size());
  for (int64_t i = head; i < pictures - end_encoded; ++i) {
    EXPECT_EQ(got[i], expected[i]) << "picture " << i;
  }
  if (head > 0) {
    EXPECT_GE(lowest_psnr(out, in, c.start_ms, c.end_ms, 0, head), kMinimumPsnr);
  }
  if (end_encoded > 0) {
    EXPECT_GE(lowest_psnr(out, in, c.start_ms, c.end_ms, pictures - end_encoded, end_encoded),
              kMinimumPsnr);
  }
  EXPECT_EQ(decode_errors(out), "");
  // Nothing shown at or past the end.
  const int64_t actual_start_ms = result.value("actual_start_ms", int64_t{0});
  EXPECT_LT(shown_span_seconds(out) * 1000.0, static_cast<double>(c.end_ms - actual_start_ms));
  const std::vector<Packet> packets = read_packets(out, "v:0");
  int64_t last_dts = kNoTime;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].dts == kNoTime) continue;
    if (last_dts != kNoTime) {
      EXPECT_GT(packets[i].dts, last_dts) << "packet " << i;
    }
    last_dts = packets[i].dts;
  }

  // The dry run plans the same end.
  const std::string planned_out = scratch_dir(c.name) + "/planned." + c.extension;
  const Outcome plan = cut(in, planned_out, c.start_ms, c.end_ms, options_for("auto", true));
  ASSERT_EQ(plan.state, VIDEOCUT_DONE) << plan.result.dump();
  EXPECT_EQ(plan.result.value("end_ms", int64_t{-1}), result.value("end_ms", int64_t{-2}));
  EXPECT_EQ(plan.result.value("encoded_end_pictures", int64_t{-1}), end_encoded);
  EXPECT_EQ(size_on_disk(planned_out), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, ExactEndTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// MPEG-1 with B-frames, a codec the library encodes no end for.
std::string mpeg1_mkv() {
  return fixture("exact_end_mpeg1_6s.mkv",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                 " -c:v mpeg1video -g 50 -bf 2 -b:v 2M");
}

struct RefusalCase {
  const char* name;
  std::string (*input)();
  int64_t start_ms;  // a key frame: the start alone is a plain copy
  int64_t end_ms;
  const char* exact;
  const char* error;
  const char* reason_part;  // in the reason, when there is one
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
  return out << c.name;
}

// An end that would need its pictures encoded cannot be hidden outside
// MP4/MOV, nor encoded without an encoder: the cut fails at once and writes
// nothing.
const RefusalCase kRefusals[] = {
    {"hide_into_matroska", h264_high_mp4, 2000, 6480, "hide", VIDEOCUT_ERROR_CANNOT_HIDE, ""},
    {"mpeg1_without_encoder", mpeg1_mkv, 2040, 3960, "auto", VIDEOCUT_ERROR_NO_ENCODER,
     "\"start\":\"keyframe\""},
};

class ExactEndRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ExactEndRefusalTest, FailsAtOnceWithoutOutput) {
  const RefusalCase& c = GetParam();
  const std::string out = scratch_dir(std::string("ExactEndRefusal_") + c.name) + "/out.mkv";
  const Outcome outcome = cut(c.input(), out, c.start_ms, c.end_ms, options_for(c.exact));
  ASSERT_EQ(outcome.state, VIDEOCUT_FAILED) << outcome.result.dump();
  EXPECT_EQ(outcome.result.value("error", ""), c.error);
  EXPECT_NE(outcome.result.value("reason", "").find(c.reason_part), std::string::npos)
      << outcome.result.dump();
  EXPECT_EQ(size_on_disk(out), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, ExactEndRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// OpenH264, a decoder that is not FFmpeg's, decodes every picture of an
// encoded end after the copy, and of an end encoded after an encoded head.
TEST(ExactEndOtherDecoder, OpenH264DecodesEveryPicture) {
  if (!has_openh264()) GTEST_SKIP() << "no openh264dec (gstreamer1.0-plugins-bad)";
  const std::string in = h264_high_mp4();
  struct Row {
    int64_t start_ms;
    const char* extension;
    const char* demuxer;
  };
  for (const Row& row : {Row{2000, "mkv", "matroskademux"}, Row{2520, "mkv", "matroskademux"},
                         Row{2000, "ts", "tsdemux"}, Row{2520, "ts", "tsdemux"}}) {
    const std::string name = std::string("ExactEndOpenH264_") + std::to_string(row.start_ms);
    const std::string out = scratch_dir(name) + "/out." + row.extension;
    const Outcome outcome = cut(in, out, row.start_ms, 6480, options_for("auto"));
    if (lacks_encoder(outcome)) GTEST_SKIP() << outcome.result.dump();
    ASSERT_EQ(outcome.state, VIDEOCUT_DONE) << outcome.result.dump();
    ASSERT_GT(outcome.result.value("encoded_end_pictures", int64_t{0}), 0);
    EXPECT_EQ(openh264_pictures(out, row.demuxer), decoded_frames(out, "v:0"))
        << row.extension << " from " << row.start_ms;
  }
}

// An encoded end stops within a picture of a cancel and leaves no file; its
// progress counts the pictures encoded so far.
TEST(ExactEndCancel, StopsWhileEncodingTheEnd) {
  // Open groups from a copied start: only the end is encoded.
  const std::string in = h264_open_gop_mkv();
  const std::string out = scratch_dir("ExactEndCancel") + "/out.mkv";
  SessionHolder session(videocut_start_with(in.c_str(), out.c_str(), 4000, 9480,
                                            options_for("auto").c_str(), nullptr, 0));
  ASSERT_GE(session.id(), 0);
  const auto encoded = [&session] {
    const nlohmann::json progress =
        nlohmann::json::parse(videocut_progress(session.id()), nullptr, false);
    return progress.value("encoded_pictures", int64_t{0});
  };
  ASSERT_TRUE(
      wait_until([&] { return encoded() > 0 || is_final_state(videocut_status(session.id())); }));
  const int state = videocut_status(session.id());
  const nlohmann::json result =
      nlohmann::json::parse(videocut_result(session.id()), nullptr, false);
  if (lacks_encoder({state, result})) GTEST_SKIP() << result.dump();
  videocut_cancel(session.id());
  EXPECT_EQ(wait_for_final_state(session.id()), VIDEOCUT_CANCELLED);
  EXPECT_EQ(size_on_disk(out), -1);
}

}  // namespace
