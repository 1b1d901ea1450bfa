// SPDX-License-Identifier: LGPL-2.1-or-later
// An exact start of HEVC with open groups (libx265's default: every key
// frame after the first is a CRA picture whose leading pictures refer to
// the group before it): the encoded head ends at the next CRA picture, not
// at the next IDR, which such a file may never have. Checked against the
// ffmpeg tool's decode of the input from the same start: the same pictures,
// the copied ones bit-identical, the encoded ones close (PSNR), no decoder
// error, decode times increasing, and no more pictures encoded than those
// shown before that CRA picture. libde265, a decoder that is not FFmpeg's,
// decodes every picture without a warning, bit for bit as FFmpeg does.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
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

// 6 s of libx265's default open groups: an IDR picture at 0, CRA pictures at
// 2 s and 4 s with three leading pictures each (B-frames, a pyramid), and
// AAC.
std::string x265_open_gop(const char* name, const char* pixel_format, const char* extra) {
  return fixture(name, std::string("-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                                   " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6"
                                   " -c:v libx265 -pix_fmt ") +
                           pixel_format + " " + extra +
                           " -x265-params keyint=50:min-keyint=50:scenecut=0:bframes=3:"
                           "log-level=error -c:a aac");
}

// HEVC Main tagged hvc1 in MP4 (length-prefixed units, parameter sets in
// the configuration record).
std::string hevc_main_mp4() {
  return x265_open_gop("exact_cra_hevc_main_6s.mp4", "yuv420p", "-tag:v hvc1");
}

// HEVC Main 10 in MPEG-TS (start codes, parameter sets in band).
std::string hevc_main10_ts() {
  return x265_open_gop("exact_cra_hevc_main10_6s.ts", "yuv420p10le", "");
}

std::string seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  return text;
}

// The MD5 of each decoded picture of the first video stream, in the order
// shown.
std::vector<std::string> picture_hashes(const std::string& path, const std::string& filter) {
  const std::string text = run("ffmpeg -v error -i " + shell_quote(path) + " " + filter +
                               " -map 0:v:0 -f framemd5 - 2>/dev/null");
  std::vector<std::string> hashes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

// The lowest per-picture PSNR of the output's first `count` pictures against
// the input's decode from the start.
double lowest_psnr(const std::string& out, const std::string& in, int64_t start_ms, int64_t count) {
  const std::string trim = "trim=end_frame=" + std::to_string(count) + ",setpts=PTS-STARTPTS";
  const std::string text =
      run("ffmpeg -v info -nostats -i " + shell_quote(out) + " -i " + shell_quote(in) +
          " -lavfi '[0:v]" + trim + "[a];[1:v]trim=start=" + seconds(start_ms) + "," + trim +
          "[b];[a][b]psnr' -f null - 2>&1");
  const size_t at = text.find(" min:");
  if (at == std::string::npos) return 0.0;
  return std::strtod(text.c_str() + at + 5, nullptr);
}

// The input's pictures shown from the start up to its first key frame
// after the start (or up to the end, when that comes first), as ffprobe
// reads them on the file's clock: what the head has to encode at most.
int64_t pictures_before_next_keyframe(const std::string& in, int64_t start_ms, int64_t end_ms) {
  const nlohmann::json probed =
      ffprobe_json("-select_streams v:0 -show_entries packet=pts_time,flags:format=start_time", in);
  const double file_start = std::strtod(probed["format"].value("start_time", "0").c_str(), nullptr);
  std::vector<std::pair<int64_t, bool>> pictures;
  for (const nlohmann::json& packet : probed.value("packets", nlohmann::json::array())) {
    const double time = std::strtod(packet.value("pts_time", "0").c_str(), nullptr) - file_start;
    pictures.emplace_back(std::llround(time * 1000.0), packet.value("flags", "")[0] == 'K');
  }
  int64_t next_keyframe_ms = end_ms > 0 ? end_ms : INT64_MAX;
  for (const auto& [ms, key] : pictures) {
    if (key && ms > start_ms && ms < next_keyframe_ms) next_keyframe_ms = ms;
  }
  int64_t count = 0;
  for (const auto& picture : pictures) {
    count += picture.first >= start_ms && picture.first < next_keyframe_ms;
  }
  return count;
}

// The random-access pictures FFmpeg's decoder reads, in decode order, by
// their unit types' names (IDR_N_LP, BLA_N_LP, CRA_NUT ...), once each.
std::vector<std::string> random_access_pictures(const std::string& path) {
  std::istringstream lines(
      run("ffmpeg -v debug -i " + shell_quote(path) +
          " -map 0:v:0 -f null - 2>&1 | grep -o 'nal_unit_type: [0-9]*([A-Z_]*)'"));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(line.find('(') + 1, line.size() - line.find('(') - 2);
    const bool random_access =
        name.rfind("IDR", 0) == 0 || name.rfind("BLA", 0) == 0 || name.rfind("CRA", 0) == 0;
    // The probe decodes the first pictures once more.
    if (random_access && (names.empty() || names.back() != name)) names.push_back(name);
  }
  return names;
}

struct CraCase {
  std::string name;
  std::string (*input)();
  int64_t start_ms;  // on the file's clock
  int64_t end_ms;    // -1: to the end
  std::string extension;
};

std::ostream& operator<<(std::ostream& out, const CraCase& c) {
  return out << c.name;
}

// Each fixture into each output from the middle of the group before the CRA
// picture at 4 s, one picture after the key frame at 2 s and one before the
// CRA picture; an end the copy hands over to at the CRA picture at 4 s,
// and ends before the CRA picture and on it.
std::vector<CraCase> cra_cases() {
  struct Input {
    const char* name;
    std::string (*make)();
  };
  struct Start {
    const char* name;
    int64_t ms;
  };
  const Input inputs[] = {{"main_mp4", hevc_main_mp4}, {"main10_ts", hevc_main10_ts}};
  const Start starts[] = {{"mid_group", 2520}, {"after_keyframe", 2040}, {"before_cra", 3960}};
  const char* const outputs[] = {"mp4", "mkv", "ts"};
  std::vector<CraCase> cases;
  for (const Input& input : inputs) {
    for (const Start& start : starts) {
      for (const char* output : outputs) {
        cases.push_back({std::string(input.name) + "_" + start.name + "_to_" + output, input.make,
                         start.ms, -1, output});
      }
    }
  }
  // The copy hands over to an encoded end at the CRA picture at 4 s.
  cases.push_back({"main10_ts_encoded_end_to_mkv", hevc_main10_ts, 520, 4480, "mkv"});
  cases.push_back({"main_mp4_encoded_end_to_ts", hevc_main_mp4, 520, 4480, "ts"});
  cases.push_back({"main_mp4_ends_before_cra_to_mkv", hevc_main_mp4, 2520, 3520, "mkv"});
  cases.push_back({"main_mp4_ends_at_cra_to_ts", hevc_main_mp4, 3520, 4000, "ts"});
  return cases;
}

class ExactCraTest : public ::testing::TestWithParam<CraCase> {};

TEST_P(ExactCraTest, HeadEndsAtTheNextCraPicture) {
  const CraCase& c = GetParam();
  if (kSkipsHevcEncoding) GTEST_SKIP() << "libx265 leaks and races under the sanitizers";
  const std::string in = c.input();
  const std::string out = scratch_dir("ExactCra_" + c.name) + "/out." + c.extension;
  char error[256] = "";
  SessionHolder session(videocut_start_with(in.c_str(), out.c_str(), c.start_ms, c.end_ms,
                                            R"({"clock":"file","start":"exact","exact":"encode"})",
                                            error, sizeof error));
  ASSERT_GE(session.id(), 0) << error;
  const int state = wait_for_final_state(session.id());
  const nlohmann::json result =
      nlohmann::json::parse(videocut_result(session.id()), nullptr, false);
  if (state == VIDEOCUT_FAILED && result.value("error", "") == VIDEOCUT_ERROR_NO_ENCODER) {
    GTEST_SKIP() << result.dump();
  }
  ASSERT_EQ(state, VIDEOCUT_DONE) << result.dump();
  EXPECT_EQ(result.value("start_mode", ""), "encode");
  // The pictures encoded at the start; an end that needs encoding (into
  // Matroska or MPEG-TS) is counted apart.
  const int64_t end_encoded = result.value("encoded_end_pictures", int64_t{0});
  const int64_t encoded = result.value("encoded_pictures", int64_t{-1}) - end_encoded;
  EXPECT_GT(encoded, 0) << result.dump();
  EXPECT_EQ(encoded, pictures_before_next_keyframe(in, c.start_ms, c.end_ms)) << result.dump();

  const std::string range =
      "-vf trim=start=" + seconds(c.start_ms) + (c.end_ms > 0 ? ":end=" + seconds(c.end_ms) : "");
  const std::vector<std::string> expected = picture_hashes(in, range);
  const std::vector<std::string> got = picture_hashes(out, "");
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = static_cast<size_t>(encoded); i + end_encoded < got.size(); ++i) {
    EXPECT_EQ(got[i], expected[i]) << "picture " << i;
  }
  EXPECT_GE(lowest_psnr(out, in, c.start_ms, encoded), kMinimumPsnr);
  EXPECT_EQ(decode_errors(out), "");
  // The head is one closed group; the copy starts with the CRA picture
  // made a BLA one, so that it begins a sequence whose parameter sets may
  // differ from the head's.
  const std::vector<std::string> random_access = random_access_pictures(out);
  ASSERT_FALSE(random_access.empty());
  EXPECT_EQ(random_access[0].rfind("IDR", 0), 0u) << random_access[0];
  if (got.size() > static_cast<size_t>(encoded + end_encoded)) {
    ASSERT_GE(random_access.size(), 2u);
    EXPECT_EQ(random_access[1], "BLA_N_LP");
  } else {
    EXPECT_EQ(random_access.size(), 1u);
  }

  // Matroska keeps no decode times; the others must increase across the
  // join, one picture apart.
  if (c.extension != "mkv") {
    const std::vector<Packet> packets = read_packets(out, "v:0");
    ASSERT_GT(packets.size(), 2u);
    for (size_t i = 1; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].dts - packets[i - 1].dts, packets[1].dts - packets[0].dts)
          << "packet " << i;
    }
  }
  const auto stream_facts = [](const std::string& path) {
    return ffprobe_json(
        "-select_streams v:0 -show_entries stream=profile,pix_fmt,width,height,has_b_frames",
        path)["streams"][0];
  };
  EXPECT_EQ(stream_facts(out), stream_facts(in));
  // The head's parameter sets travel in band, which an MP4 stream says.
  if (c.extension == "mp4") {
    EXPECT_EQ(
        ffprobe_json("-select_streams v:0 -show_entries stream=codec_tag_string", out)["streams"][0]
            .value("codec_tag_string", ""),
        "hev1");
  }
  EXPECT_NEAR(first_frame_seconds(out, "a:0") * 1000.0, first_frame_seconds(out, "v:0") * 1000.0,
              kAudioFrameMs);
#ifdef VIDEOCUT_HEVC_PICTURES
  int status = 0;
  const std::string complaints = out + ".libde265.txt";
  std::vector<std::string> other;
  std::istringstream lines(run(std::string(VIDEOCUT_HEVC_PICTURES) + " " + shell_quote(out) +
                                   " 2>" + shell_quote(complaints),
                               &status));
  for (std::string line; std::getline(lines, line);) other.push_back(line);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(file_text(complaints), "pictures " + std::to_string(other.size()) + "\n");
  EXPECT_EQ(other, got);
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, ExactCraTest, ::testing::ValuesIn(cra_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
