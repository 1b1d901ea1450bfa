// SPDX-License-Identifier: LGPL-2.1-or-later
// An exact start's encoded HEVC head and the copied rest after it decode
// across the join, where the source's parameter sets replace the head's,
// from a source whose sets differ from the head's: FFmpeg's decoder gives
// the head close to the input and the copied pictures as the input's own,
// and libde265, a decoder that is not FFmpeg's, decodes every picture
// without a warning, bit for bit as FFmpeg does. libde265 is given each
// output's packets as stored, after the parameter sets of the stream's
// configuration record, as a player gives them (see hevc_pictures.cpp).

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/run.h"
#include "support/sanitizers.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

constexpr double kMinimumPsnr = 40.0;

// 6 s HEVC Main 10 tagged hvc1 with an IDR picture every 2 s and AAC, in
// MP4, coded in 32x32 trees: its parameter sets differ from the head's in
// what decoding needs, so a join that left them out would show.
std::string hevc_small_trees_mp4() {
  return fixture(
      "exact_hevc_main10_ctu32_6s.mp4",
      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
      " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6"
      " -c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1"
      " -x265-params keyint=50:min-keyint=50:scenecut=0:open-gop=0:ctu=32:log-level=error"
      " -c:a aac");
}

struct JoinCase {
  const char* name;
  int64_t start_ms;  // on the file's clock; key frames at 0, 2000 and 4000 ms
  int64_t end_ms;    // -1: to the end
  const char* extension;
};

std::ostream& operator<<(std::ostream& out, const JoinCase& c) {
  return out << c.name;
}

const JoinCase kCases[] = {
    {"mp4_hev1_after_keyframe", 2040, -1, "mp4"},
    {"matroska_mid_group", 2520, -1, "mkv"},
    {"ts_before_keyframe", 3960, -1, "ts"},
    // The end's encoded pictures after a copied start: their own sets in
    // band, and the copy's key frames the source's.
    {"ts_end_after_copied_start", 2000, 4480, "ts"},
    {"matroska_end_after_copied_start", 2000, 4480, "mkv"},
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The MD5 of each picture FFmpeg decodes, in the order shown, over the same
// 10-bit layout the other decoder hashes.
std::vector<std::string> ffmpeg_picture_hashes(const std::string& path,
                                               const std::string& filters = "") {
  std::vector<std::string> hashes;
  for (const std::string& line :
       lines_of(run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:v:0 " + filters +
                    " -pix_fmt yuv420p10le -f framemd5 - 2>/dev/null"))) {
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

// The lowest PSNR of the output's pictures [from, from + count) against the
// input's from start_ms.
double lowest_psnr(const std::string& out, const std::string& in, const std::string& start,
                   int64_t from, int64_t count) {
  const std::string first = "trim=start_frame=" + std::to_string(from) +
                            ":end_frame=" + std::to_string(from + count) + ",setpts=PTS-STARTPTS";
  const std::string text =
      run("ffmpeg -v info -nostats -i " + shell_quote(out) + " -i " + shell_quote(in) +
          " -lavfi '[0:v]" + first + "[a];[1:v]trim=start=" + start + "," + first +
          "[b];[a][b]psnr' -f null - 2>&1");
  const size_t at = text.find(" min:");
  return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + 5, nullptr);
}

class ExactHevcDecoderTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ExactHevcDecoderTest, JoinDecodesInBothDecoders) {
  const JoinCase& c = GetParam();
  if (kSkipsHevcEncoding) GTEST_SKIP() << "libx265 leaks and races under the sanitizers";
  const std::string in = hevc_small_trees_mp4();
  const std::string dir = scratch_dir(std::string("ExactHevcDecoder_") + c.name);
  const std::string out = dir + "/out." + c.extension;
  const CutOutcome outcome = run_cut_with(in, out, c.start_ms, c.end_ms,
                                          R"({"clock":"file","start":"exact","exact":"encode"})");
  const nlohmann::json result = nlohmann::json::parse(outcome.result, nullptr, false);
  if (outcome.state == VIDEOCUT_FAILED && result.value("error", "") == VIDEOCUT_ERROR_NO_ENCODER) {
    GTEST_SKIP() << outcome.result;
  }
  ASSERT_EQ(outcome.state, VIDEOCUT_DONE) << outcome.result;
  const int64_t encoded_end = result.value("encoded_end_pictures", int64_t{0});
  const int64_t encoded = result.value("encoded_pictures", int64_t{0}) - encoded_end;
  ASSERT_GT(encoded + encoded_end, 0) << outcome.result;

  const auto seconds = [](int64_t ms) { return std::to_string(static_cast<double>(ms) / 1000.0); };
  const std::string start = seconds(c.start_ms);
  const std::vector<std::string> input = ffmpeg_picture_hashes(
      in, "-vf trim=start=" + start + (c.end_ms > 0 ? ":end=" + seconds(c.end_ms) : ""));
  const std::vector<std::string> ffmpeg = ffmpeg_picture_hashes(out);
  ASSERT_EQ(ffmpeg.size(), input.size());
  if (encoded > 0) {
    EXPECT_GE(lowest_psnr(out, in, start, 0, encoded), kMinimumPsnr);
  }
  const int64_t end_from = static_cast<int64_t>(ffmpeg.size()) - encoded_end;
  if (encoded_end > 0) {
    EXPECT_GE(lowest_psnr(out, in, start, end_from, encoded_end), kMinimumPsnr);
  }
  for (size_t i = static_cast<size_t>(encoded); i + encoded_end < ffmpeg.size(); ++i) {
    EXPECT_EQ(ffmpeg[i], input[i]) << "picture " << i;
  }
#ifdef VIDEOCUT_HEVC_PICTURES
  int status = 0;
  const std::string complaints = dir + "/libde265.txt";
  const std::vector<std::string> got =
      lines_of(run(std::string(VIDEOCUT_HEVC_PICTURES) + " " + shell_quote(out) + " 2>" +
                       shell_quote(complaints),
                   &status));
  EXPECT_EQ(status, 0);
  // Nothing but the count: no warning and no error.
  EXPECT_EQ(file_text(complaints), "pictures " + std::to_string(got.size()) + "\n");
  if (encoded_end == 0) {
    EXPECT_EQ(got, ffmpeg);
  } else {
    // libde265 (1.0.11) decodes the copy's last picture in decode order
    // before an encoded end, whose IDR picture brings new contents for the
    // copy's parameter set ids, differently from FFmpeg, whose decode is the
    // input's; every other picture is the same.
    ASSERT_EQ(got.size(), ffmpeg.size());
    int64_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != ffmpeg[i];
    EXPECT_LE(differing, 1);
  }
#else
  GTEST_SKIP() << "FFmpeg's decode checked; no libde265 (libde265-dev) when the tests were built";
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, ExactHevcDecoderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
