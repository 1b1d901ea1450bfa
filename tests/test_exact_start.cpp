// SPDX-License-Identifier: LGPL-2.1-or-later
// "start":"exact": the output's first picture is the first at or after the
// asked start, the rest of the cut is the input's own pictures. Checked
// against the ffmpeg tool's decode of the input from the same start (its
// -ss counts from the file's start, so the cuts use the file's clock): the
// same number of pictures, the copied ones bit-identical, the encoded ones
// close (PSNR), a decode without errors, and the audio starting with the
// first picture.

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

// One AAC frame at 44.1 kHz, in milliseconds, rounded up.
constexpr double kAudioFrameMs = 24.0;

// H.264 Main without B-frames and MP2 in MPEG-TS (start-code packets,
// parameter sets in band), starting at 1.4 s.
std::string h264_ts() {
  return fixture("exact_h264_main_10s.ts",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=10"
                 " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10"
                 " -c:v libx264 -profile:v main -bf 0 -g 50 -keyint_min 50 -sc_threshold 0"
                 " -c:a mp2");
}

// H.264 High 10 (10-bit 4:2:0) with B-frames in Matroska, full range.
std::string h264_high10_mkv() {
  return fixture("exact_h264_high10_6s.mkv",
                 "-f lavfi -i testsrc2=size=320x240:rate=30000/1001:duration=6"
                 " -c:v libx264 -profile:v high10 -pix_fmt yuv420p10le -color_range pc"
                 " -bf 3 -g 60 -keyint_min 60 -sc_threshold 0");
}

// Interlaced H.264 (MBAFF, top field first), PAL size, in Matroska.
std::string h264_interlaced_mkv() {
  return fixture("exact_h264_interlaced_6s.mkv",
                 "-f lavfi -i testsrc2=size=720x576:rate=25:duration=6 -vf setfield=tff"
                 " -c:v libx264 -flags +ildct+ilme -x264-params tff=1 -bf 3 -g 50"
                 " -keyint_min 50 -sc_threshold 0");
}

// A phone's portrait clip: stored 320x240, its track header's display
// matrix turning it by 90 degrees.
std::string h264_portrait_mp4() {
  return rotated_fixture("exact_h264_portrait_6s.mp4",
                         fixture("exact_h264_upright_6s.mp4",
                                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                                 " -c:v libx264 -bf 2 -g 50 -keyint_min 50 -sc_threshold 0"));
}

// HEVC Main 10 tagged hvc1 with closed groups (IDR key frames), MP4.
std::string hevc_main10_mp4() {
  return hevc_main10_hvc1_mp4();
}

// MPEG-2 in MPEG-TS and VP9 in WebM, for hidden starts and refusals.
std::string mpeg2_ts() {
  return fixture("exact_mpeg2_6s.ts",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                 " -c:v mpeg2video -g 50 -bf 2 -b:v 2M");
}

// MPEG-4 Part 2 without B-VOPs in AVI (a VOL header before every I-VOP);
// the same with MP3; and in MP4 at MPEG quantisation with matrices of its
// own, its VOL header only in the configuration.
std::string mpeg4_avi() {
  return fixture("exact_mpeg4_6s.avi",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -c:v mpeg4 -g 50 -bf 0");
}

std::string mpeg4_mp3_avi() {
  return fixture("exact_mpeg4_mp3_6s.avi",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                 " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6"
                 " -c:v mpeg4 -g 50 -bf 0 -c:a libmp3lame");
}

std::string mpeg4_mpeg_quant_mp4() {
  // Matrices of their own, not symmetric, so that any other order of them
  // is another matrix.
  std::ostringstream matrix;
  for (int i = 0; i < 64; ++i) matrix << (i > 0 ? "," : "") << 8 + i % 8 + i / 8 * 2;
  return fixture("exact_mpeg4_mpeg_quant_6s.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                 " -c:v mpeg4 -mpeg_quant 1 -intra_matrix " +
                     matrix.str() + " -inter_matrix " + matrix.str() + " -g 50 -bf 0");
}

// MPEG-4 Part 2 with B-VOPs, in MP4 and in AVI (whose I- and P-VOPs then
// have no presentation time), and MPEG-1 video: no head is encoded for
// them.
std::string mpeg4_b_vops_mp4() {
  return fixture("exact_mpeg4_b_vops_6s.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -c:v mpeg4 -g 50 -bf 2");
}

std::string mpeg4_b_vops_avi() {
  return fixture("exact_mpeg4_b_vops_6s.avi",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -c:v mpeg4 -g 50 -bf 2");
}

// H.264 without B-frames in AVI, whose packets carry no presentation time.
std::string h264_avi() {
  return fixture("exact_h264_6s.avi",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -c:v libx264 -bf 0 -g 50");
}

std::string mpeg1_mkv() {
  return fixture("exact_mpeg1_6s.mkv",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -c:v mpeg1video -g 50");
}

// An FFmpeg without the head's encoder (the bundled LGPL build has no
// libx264) refuses encoded starts; those cases are skipped there.
bool lacks_encoder(int state, const nlohmann::json& result) {
  return state == VIDEOCUT_FAILED && result.value("error", "") == VIDEOCUT_ERROR_NO_ENCODER;
}

struct ExactOutcome {
  int state = -1;
  nlohmann::json result;
};

ExactOutcome cut_exactly(const std::string& in, const std::string& out, int64_t start_ms,
                         int64_t end_ms, const std::string& options) {
  char error[256] = "";
  SessionHolder session(videocut_start_with(in.c_str(), out.c_str(), start_ms, end_ms,
                                            options.c_str(), error, sizeof error));
  ExactOutcome outcome;
  if (session.id() < 0) {
    outcome.result = {{"refused", error}};
    return outcome;
  }
  outcome.state = wait_for_final_state(session.id());
  outcome.result = nlohmann::json::parse(videocut_result(session.id()), nullptr, false);
  return outcome;
}

// The MD5 of each decoded picture of the first video stream, in the order
// shown and as stored (not turned by a display matrix); `input_options` go
// before -i (a start as -ss).
std::vector<std::string> picture_hashes(const std::string& path, const std::string& input_options,
                                        const std::string& output_options = "") {
  const std::string text =
      run("ffmpeg -v error -noautorotate " + input_options + " -i " + shell_quote(path) + " " +
          output_options + " -map 0:v:0 -f framemd5 - 2>/dev/null");
  std::vector<std::string> hashes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

std::string seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  return text;
}

// The lowest per-picture PSNR of the output's first `count` pictures against
// the input's decode from the start.
double lowest_psnr(const std::string& out, const std::string& in, int64_t start_ms, int64_t count) {
  const std::string trim = "trim=end_frame=" + std::to_string(count) + ",setpts=PTS-STARTPTS";
  const std::string text =
      run("ffmpeg -v info -nostats -noautorotate -i " + shell_quote(out) + " -noautorotate -i " +
          shell_quote(in) + " -lavfi '[0:v]" + trim + "[a];[1:v]trim=start=" + seconds(start_ms) +
          "," + trim + "[b];[a][b]psnr' -f null - 2>&1");
  const size_t at = text.find(" min:");
  if (at == std::string::npos) return 0.0;
  return std::strtod(text.c_str() + at + 5, nullptr);
}

// The rotation of the first video stream's display matrix, as ffprobe
// reads it (-90 for 90 degrees clockwise), or 0 without one.
int display_rotation(const std::string& path) {
  const nlohmann::json streams =
      ffprobe_json("-select_streams v:0 -show_entries stream_side_data=rotation", path);
  for (const nlohmann::json& side_data :
       streams["streams"][0].value("side_data_list", nlohmann::json::array())) {
    if (side_data.contains("rotation")) return side_data["rotation"].get<int>();
  }
  return 0;
}

// The shown times of the output's pictures, in seconds, in the order shown.
std::vector<double> picture_times(const std::string& path) {
  const nlohmann::json frames =
      ffprobe_json("-select_streams v:0 -show_entries frame=best_effort_timestamp_time", path);
  std::vector<double> times;
  for (const nlohmann::json& frame : frames.value("frames", nlohmann::json::array())) {
    if (!frame.contains("best_effort_timestamp_time")) continue;
    times.push_back(
        std::strtod(frame["best_effort_timestamp_time"].get<std::string>().c_str(), nullptr));
  }
  return times;
}

// A player that seeks into the copied part, half-way from the join to the
// end, shows from there the same pictures as one that played from the start.
void expect_seek_into_copy_decodes(const std::string& out, const std::vector<std::string>& got,
                                   int64_t encoded) {
  const size_t copied_from = static_cast<size_t>(std::max<int64_t>(encoded, 0));
  if (got.size() < copied_from + 4) return;
  const std::vector<double> times = picture_times(out);
  ASSERT_EQ(times.size(), got.size());
  const size_t target = copied_from + (got.size() - copied_from) / 2;
  // The ffmpeg tool's -ss counts from the file's start.
  const nlohmann::json format = ffprobe_json("-show_entries format=start_time", out)["format"];
  const double file_start =
      std::strtod(format.value("start_time", std::string("0")).c_str(), nullptr);
  char seek[32];
  std::snprintf(seek, sizeof seek, "-ss %.3f", times[target] - file_start - 0.001);
  const std::vector<std::string> sought = picture_hashes(out, seek);
  // About as many pictures as follow the target, each the one played there.
  ASSERT_GE(sought.size() + 2, got.size() - target) << seek;
  ASSERT_LE(sought.size(), got.size() - target + 2) << seek;
  EXPECT_EQ(sought, std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(sought.size()),
                                             got.end()))
      << "seeking to picture " << target << " at " << times[target] << " s";
}

struct ExactCase {
  const char* name;
  std::string (*input)();
  int64_t start_ms;  // on the file's clock
  int64_t end_ms;    // -1: to the end
  const char* extension;
  const char* exact;  // the "exact" option
  const char* mode;   // the start_mode reported
  bool has_audio;
};

std::ostream& operator<<(std::ostream& out, const ExactCase& c) {
  return out << c.name;
}

const ExactCase kCases[] = {
    {"mp4_mid_group_hidden", h264_high_mp4, 2520, -1, "mp4", "auto", "hide", true},
    {"mp4_after_keyframe_hidden", h264_high_mp4, 2040, -1, "mp4", "auto", "hide", true},
    {"mp4_before_keyframe_hidden", h264_high_mp4, 3960, 8000, "mp4", "auto", "hide", true},
    // The pictures past the end hidden by the same edit list as those before
    // the start: it ended one picture past the end.
    {"mp4_hidden_both_ends", h264_high_mp4, 2520, 6480, "mp4", "auto", "hide", true},
    {"mp4_encoded_both_ends", h264_high_mp4, 2520, 6480, "mp4", "encode", "encode", true},
    {"mp4_on_keyframe_copied", h264_high_mp4, 4000, -1, "mp4", "auto", "copy", true},
    {"mp4_mid_group_encoded", h264_high_mp4, 2520, -1, "mp4", "encode", "encode", true},
    {"mp4_after_keyframe_encoded", h264_high_mp4, 2040, 6000, "mp4", "encode", "encode", true},
    {"mp4_before_keyframe_encoded", h264_high_mp4, 3960, -1, "mp4", "encode", "encode", true},
    {"mp4_to_mkv_mid_group", h264_high_mp4, 2520, -1, "mkv", "auto", "encode", true},
    {"mp4_to_mkv_between_times", h264_high_mp4, 2500, -1, "mkv", "auto", "encode", true},
    {"mp4_to_mkv_ends_in_head", h264_high_mp4, 2520, 3520, "mkv", "auto", "encode", true},
    {"mp4_to_mkv_on_keyframe", h264_high_mp4, 2000, -1, "mkv", "auto", "copy", true},
    {"mp4_to_ts_mid_group", h264_high_mp4, 2520, -1, "ts", "auto", "encode", true},
    {"open_gop_mkv_mid_group", h264_open_gop_mkv, 2520, -1, "mkv", "auto", "encode", true},
    {"ts_mid_group", h264_ts, 2520, -1, "ts", "auto", "encode", true},
    {"ts_to_mkv_before_keyframe", h264_ts, 1960, -1, "mkv", "auto", "encode", true},
    {"ts_to_mp4_encoded", h264_ts, 2520, -1, "mp4", "encode", "encode", true},
    {"high10_ntsc_rate_mid_group", h264_high10_mkv, 2536, -1, "mkv", "auto", "encode", false},
    {"high10_to_mp4_encoded", h264_high10_mkv, 2536, -1, "mp4", "encode", "encode", false},
    {"interlaced_mid_group", h264_interlaced_mkv, 2520, -1, "mkv", "auto", "encode", false},
    {"portrait_to_mkv", h264_portrait_mp4, 1040, -1, "mkv", "auto", "encode", false},
    {"portrait_hidden", h264_portrait_mp4, 1040, -1, "mp4", "auto", "hide", false},
    {"portrait_encoded", h264_portrait_mp4, 1040, -1, "mp4", "encode", "encode", false},
    {"hevc_main10_hidden", hevc_main10_mp4, 2520, -1, "mp4", "hide", "hide", true},
    {"hevc_main10_to_mkv", hevc_main10_mp4, 2520, -1, "mkv", "auto", "encode", true},
    {"hevc_main10_encoded_hev1", hevc_main10_mp4, 2040, -1, "mp4", "encode", "encode", true},
    {"hevc_main10_to_ts", hevc_main10_mp4, 3960, -1, "ts", "auto", "encode", true},
    {"mpeg2_ts_to_mp4_hidden", mpeg2_ts, 2520, -1, "mp4", "auto", "hide", false},
    {"mpeg2_open_groups_encoded", mpeg2_ts, 2520, -1, "ts", "auto", "encode", false},
    {"mpeg2_closed_ts", mpeg2_closed_ts, 2520, -1, "ts", "auto", "encode", true},
    {"mpeg2_closed_to_mkv", mpeg2_closed_ts, 2040, -1, "mkv", "auto", "encode", true},
    {"mpeg4_avi_mid_group", mpeg4_avi, 2520, -1, "avi", "auto", "encode", false},
    {"mpeg4_avi_to_mkv_after_keyframe", mpeg4_avi, 2040, -1, "mkv", "auto", "encode", false},
    {"mpeg4_avi_to_mp4_encoded", mpeg4_avi, 3960, -1, "mp4", "encode", "encode", false},
    {"mpeg4_avi_to_mp4_hidden", mpeg4_avi, 2520, -1, "mp4", "auto", "hide", false},
    {"mpeg4_mp3_avi_mid_group", mpeg4_mp3_avi, 2520, -1, "avi", "auto", "encode", true},
    {"mpeg4_mpeg_quant_to_mkv", mpeg4_mpeg_quant_mp4, 2520, -1, "mkv", "auto", "encode", false},
    {"vp9_webm_mid_group", vp9_webm, 2520, -1, "webm", "auto", "encode", false},
    {"vp9_to_mkv_before_keyframe", vp9_webm, 1960, -1, "mkv", "auto", "encode", false},
};

class ExactStartTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactStartTest, FirstPictureIsTheOneAskedAndTheRestIsTheInputs) {
  const ExactCase& c = GetParam();
  if (kLeakChecked && c.input == hevc_main10_mp4 && std::string(c.mode) == "encode") {
    GTEST_SKIP() << "libx265 leaks a record per encoder";
  }
  if (kRaceChecked && c.input == hevc_main10_mp4 && std::string(c.mode) == "encode") {
    GTEST_SKIP() << "libx265's threads synchronise where ThreadSanitizer cannot see";
  }
  const std::string in = c.input();
  if (c.input == h264_portrait_mp4) {
    ASSERT_EQ(display_rotation(in), -90) << "the fixture is not turned";
  }
  const std::string out = scratch_dir(c.name) + "/out." + c.extension;
  const std::string options =
      std::string(R"({"clock":"file","start":"exact","exact":")") + c.exact + "\"}";
  const ExactOutcome outcome = cut_exactly(in, out, c.start_ms, c.end_ms, options);
  if (lacks_encoder(outcome.state, outcome.result)) {
    GTEST_SKIP() << outcome.result.dump();
  }
  ASSERT_EQ(outcome.state, VIDEOCUT_DONE) << outcome.result.dump();
  const nlohmann::json& result = outcome.result;
  EXPECT_EQ(result.value("start_mode", ""), c.mode);
  const int64_t encoded = result.value("encoded_pictures", int64_t{-1});
  EXPECT_EQ(encoded > 0, std::string(c.mode) == "encode") << result.dump();

  // The input decoded from its start, so that no seek decides which
  // pictures are there.
  const std::string range =
      "-vf trim=start=" + seconds(c.start_ms) + (c.end_ms > 0 ? ":end=" + seconds(c.end_ms) : "");
  const std::vector<std::string> expected = picture_hashes(in, "", range);
  const std::vector<std::string> got = picture_hashes(out, "");
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(got.size(), expected.size());
  // The first picture is the one asked for: its time, and its content when
  // copied; every copied picture is the input's own.
  EXPECT_GE(result.value("actual_start_ms", int64_t{-1}), c.start_ms) << result.dump();
  for (size_t i = static_cast<size_t>(encoded); i < got.size(); ++i) {
    EXPECT_EQ(got[i], expected[i]) << "picture " << i;
  }
  if (encoded > 0) {
    EXPECT_GE(lowest_psnr(out, in, c.start_ms, encoded), kMinimumPsnr);
  }
  EXPECT_EQ(decode_errors(out), "");
  // MPEG-TS has no index: the ffmpeg tool's seek lands between key frames
  // there and loses pictures from any file, a plain copy's too.
  if (std::string(c.extension) != "ts") expect_seek_into_copy_decodes(out, got, encoded);
  const auto picture_facts = [](const std::string& path) {
    return ffprobe_json(
        "-select_streams v:0 -show_entries stream=profile,pix_fmt,width,height,"
        "field_order,color_range,color_space,sample_aspect_ratio",
        path)["streams"][0];
  };
  nlohmann::json out_facts = picture_facts(out);
  nlohmann::json in_facts = picture_facts(in);
  // The MPEG-TS reader leaves the field order unknown until it decodes.
  if (!out_facts.contains("field_order") || !in_facts.contains("field_order")) {
    out_facts.erase("field_order");
    in_facts.erase("field_order");
  }
  // The display matrix is compared below.
  out_facts.erase("side_data_list");
  in_facts.erase("side_data_list");
  EXPECT_EQ(out_facts, in_facts);
  // MP4 keeps a display matrix; FFmpeg's Matroska writer has no place for
  // one (nor has `ffmpeg -c copy` into Matroska).
  if (std::string(c.extension) == "mp4") {
    EXPECT_EQ(display_rotation(out), display_rotation(in));
  }
  if (c.has_audio) {
    const double video = first_frame_seconds(out, "v:0");
    const double audio = first_frame_seconds(out, "a:0");
    EXPECT_NEAR(audio * 1000.0, video * 1000.0, kAudioFrameMs)
        << "audio " << audio << " video " << video;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ExactStartTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The joined stream keeps its decode order and one frame duration (also as
// the head's SPS signals it), and the
// head keeps the source's reorder depth, profile and colours.
TEST(ExactStartJoin, TimestampsIncreaseAndTheStreamMatchesTheSource) {
  const std::string in = h264_high_mp4();
  // MP4 keeps the decode timestamps as written.
  const std::string out = scratch_dir("ExactStartJoin") + "/out.mp4";
  const ExactOutcome outcome =
      cut_exactly(in, out, 2520, -1, R"({"start":"exact","exact":"encode"})");
  if (lacks_encoder(outcome.state, outcome.result)) {
    GTEST_SKIP() << outcome.result.dump();
  }
  ASSERT_EQ(outcome.state, VIDEOCUT_DONE) << outcome.result.dump();
  const std::vector<Packet> packets = read_packets(out, "v:0");
  ASSERT_GT(packets.size(), 2u);
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
    EXPECT_EQ(packets[i].duration, packets[0].duration) << "packet " << i;
  }
  const auto stream_facts = [](const std::string& path) {
    const nlohmann::json streams = ffprobe_json(
        "-select_streams v:0 -show_entries stream=profile,pix_fmt,width,height,has_b_frames,"
        "color_primaries,color_transfer,color_space,color_range,sample_aspect_ratio,r_frame_rate",
        path);
    return streams["streams"][0];
  };
  EXPECT_EQ(stream_facts(out), stream_facts(in));
}

struct RefusalCase {
  const char* name;
  std::string (*input)();
  const char* extension;
  const char* exact;
  const char* error;
  const char* reason_part;  // in the reason, when there is one
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
  return out << c.name;
}

const RefusalCase kRefusals[] = {
    {"hide_into_matroska", h264_high_mp4, "mkv", "hide", VIDEOCUT_ERROR_CANNOT_HIDE, ""},
    {"hide_into_ts", h264_ts, "ts", "hide", VIDEOCUT_ERROR_CANNOT_HIDE, ""},
    {"mpeg1_encoded", mpeg1_mkv, "mkv", "auto", VIDEOCUT_ERROR_NO_ENCODER, "mpeg1video"},
    {"mpeg4_b_vops_encoded", mpeg4_b_vops_mp4, "mkv", "auto", VIDEOCUT_ERROR_NO_ENCODER,
     "B-frames"},
    {"mpeg4_b_vops_avi", mpeg4_b_vops_avi, "avi", "encode", VIDEOCUT_ERROR_NO_ENCODER, "B-frames"},
    // Before, it copied from the key frame and reported an exact copy.
    {"untimed_keyframes_avi", h264_avi, "mkv", "auto", VIDEOCUT_ERROR_NO_ENCODER,
     "no presentation time"},
};

class ExactRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ExactRefusalTest, FailsAtOnceWithoutOutput) {
  const RefusalCase& c = GetParam();
  const std::string out =
      scratch_dir(std::string("ExactRefusal_") + c.name) + "/out." + c.extension;
  const ExactOutcome outcome = cut_exactly(
      c.input(), out, 2520, -1, std::string(R"({"start":"exact","exact":")") + c.exact + "\"}");
  ASSERT_EQ(outcome.state, VIDEOCUT_FAILED) << outcome.result.dump();
  EXPECT_EQ(outcome.result.value("error", ""), c.error);
  EXPECT_NE(outcome.result.value("reason", "").find(c.reason_part), std::string::npos)
      << outcome.result.dump();
  EXPECT_EQ(size_on_disk(out), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, ExactRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// OpenH264, a decoder that is not FFmpeg's, decodes every picture across
// the join of an encoded head (MP4 and Matroska), without an error.
TEST(ExactStartOtherDecoder, OpenH264DecodesTheJoin) {
  if (!has_openh264()) {
    GTEST_SKIP() << "no openh264dec (gstreamer1.0-plugins-bad)";
  }
  const std::string in = h264_high_mp4();
  for (const auto& [extension, demuxer] :
       {std::pair<const char*, const char*>{"mp4", "qtdemux"}, {"mkv", "matroskademux"}}) {
    const std::string out =
        scratch_dir(std::string("ExactStartOpenH264_") + extension) + "/out." + extension;
    const ExactOutcome outcome =
        cut_exactly(in, out, 2520, -1, R"({"start":"exact","exact":"encode"})");
    if (lacks_encoder(outcome.state, outcome.result)) {
      GTEST_SKIP() << outcome.result.dump();
    }
    ASSERT_EQ(outcome.state, VIDEOCUT_DONE) << outcome.result.dump();
    EXPECT_EQ(openh264_pictures(out, demuxer), decoded_frames(out, "v:0")) << extension;
  }
}

// A dry run tells where an exact start lands without writing anything.
TEST(ExactStartDryRun, ReportsTheFirstPicture) {
  const std::string in = h264_high_mp4();
  const std::string out = scratch_dir("ExactStartDryRun") + "/out.mp4";
  const ExactOutcome outcome =
      cut_exactly(in, out, 2500, -1, R"({"start":"exact","dry_run":true})");
  ASSERT_EQ(outcome.state, VIDEOCUT_DONE) << outcome.result.dump();
  EXPECT_EQ(outcome.result.value("actual_start_ms", int64_t{-1}), 2520);
  EXPECT_EQ(outcome.result.value("start_mode", ""), "hide");
  EXPECT_EQ(size_on_disk(out), -1);
}

}  // namespace

namespace {

// An encoded start stops within a picture of a cancel and leaves no file;
// its progress counts the pictures encoded so far.
TEST(ExactStartCancel, StopsWhileEncoding) {
  // Open groups: the whole cut after the start is encoded.
  const std::string in = h264_open_gop_mkv();
  const std::string out = scratch_dir("ExactStartCancel") + "/out.mkv";
  SessionHolder session(
      videocut_start_with(in.c_str(), out.c_str(), 520, -1, R"({"start":"exact"})", nullptr, 0));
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
  if (lacks_encoder(state, result)) {
    GTEST_SKIP() << result.dump();
  }
  videocut_cancel(session.id());
  EXPECT_EQ(wait_for_final_state(session.id()), VIDEOCUT_CANCELLED);
  EXPECT_EQ(size_on_disk(out), -1);
}

}  // namespace
