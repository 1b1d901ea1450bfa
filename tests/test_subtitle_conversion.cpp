// SPDX-License-Identifier: LGPL-2.1-or-later
// "subtitles":"convert": text subtitles that the output cannot hold as they
// are (SubRip or ASS into MP4, into WebM) become the output's own text
// subtitles, each cue with its text and its time on the cut; without the
// option "all" leaves them out, and other streams are copied as ever.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

std::string cues_srt() {
  return text_fixture("convert_cues.srt",
                      "1\n00:00:01,000 --> 00:00:02,000\nbefore the cut\n\n"
                      "2\n00:00:05,000 --> 00:00:06,500\nfive and a half\n\n"
                      "3\n00:00:08,000 --> 00:00:09,000\neight\n");
}

// 12 s Matroska with H.264 (a key frame every 2 s), AAC and the cues as
// SubRip or ASS.
std::string with_cues(const std::string& codec) {
  return fixture("convert_" + codec + ".mkv",
                 "-f lavfi -i testsrc2=size=160x120:rate=25:duration=12 -f lavfi -i "
                 "sine=duration=12 -i " +
                     shell_quote(cues_srt()) +
                     " -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 50 -c:a aac -c:s " +
                     codec);
}

struct ConversionCase {
  const char* name;
  const char* input_codec;
  const char* extension;
  const char* output_codec;  // as ffprobe names it
};

const ConversionCase kCases[] = {
    {"srt_into_mp4", "srt", "mp4", "mov_text"},
    {"ass_into_mp4", "ass", "mp4", "mov_text"},
    {"srt_into_mov", "srt", "mov", "mov_text"},
    {"srt_kept_in_mkv", "srt", "mkv", "subrip"},  // Matroska holds SubRip: copied
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.name;
}

#if VIDEOCUT_FFMPEG_BUNDLED
constexpr bool kHasSubtitleEncoders = false;
#else
constexpr bool kHasSubtitleEncoders = true;
#endif

class SubtitleConversion : public testing::TestWithParam<ConversionCase> {};

std::string cues_of(const std::string& path) {
  return run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:s -f srt -");
}

// The cut from 4 s holds the cues at 5 and 8 s, with the text and times that
// the same cut copied into Matroska has.
TEST_P(SubtitleConversion, KeepsEachCuesTextAndTime) {
  const ConversionCase& c = GetParam();
  if (!kHasSubtitleEncoders && std::string(c.extension) != "mkv") {
    GTEST_SKIP() << "a library with FFmpeg bundled has no encoders, so it converts nothing";
  }
  const std::string dir = scratch_dir(std::string("SubtitleConversion_") + c.name);
  const std::string in = with_cues(c.input_codec);
  const std::string out = dir + "/cut." + c.extension;
  const CutOutcome cut =
      run_cut_with(in, out, 4000, 10000, "{\"streams\":\"all\",\"subtitles\":\"convert\"}");
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(nlohmann::json::parse(cut.result)["left_out"], nlohmann::json::array());
  const std::vector<Stream> subtitles = read_streams(out, "s");
  ASSERT_EQ(subtitles.size(), 1u);
  EXPECT_EQ(subtitles[0].codec_name, c.output_codec);
  const CutOutcome copied = run_cut(in, dir + "/copied.mkv", 4000, 10000);
  ASSERT_EQ(copied.state, VIDEOCUT_DONE) << copied.result;
  const std::string cues = cues_of(out);
  EXPECT_EQ(cues, cues_of(dir + "/copied.mkv"));
  EXPECT_NE(cues.find("five and a half"), std::string::npos) << cues;
  EXPECT_NE(cues.find("eight"), std::string::npos) << cues;
  EXPECT_EQ(cues.find("before the cut"), std::string::npos) << cues;
  EXPECT_EQ(run("ffmpeg -v error -i " + shell_quote(out) + " -f null - 2>&1"), "");
}

INSTANTIATE_TEST_SUITE_P(Outputs, SubtitleConversion, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ConversionCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(SubtitleConversion, WithoutTheOptionAllLeavesThemOut) {
  const std::string out = scratch_dir("SubtitleConversionOff") + "/cut.mp4";
  const CutOutcome cut = run_cut_with(with_cues("srt"), out, 4000, 10000, "{\"streams\":\"all\"}");
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(nlohmann::json::parse(cut.result)["left_out"], nlohmann::json({2}));
  EXPECT_TRUE(read_streams(out, "s").empty());
}

TEST(SubtitleConversion, RefusesAnUnknownChoice) {
  char error[256] = {};
  EXPECT_EQ(videocut_start_with("in.mkv", "out.mp4", 0, -1, "{\"subtitles\":\"burn\"}", error,
                                sizeof error),
            VIDEOCUT_START_BAD_OPTIONS);
  EXPECT_STREQ(error, "\"subtitles\" is \"copy\" or \"convert\", not \"burn\"");
}

}  // namespace
