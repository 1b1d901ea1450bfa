// SPDX-License-Identifier: LGPL-2.1-or-later
// videocut_describe: the key frames of any window, every one of them and as
// ffprobe lists them, on both clocks; the file's span; each stream's
// language, title and dispositions; and its failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// 48 s of pictures that are all key frames: 1200 of them, more than a
// probe lists.
std::string all_key_frames_mkv() {
  // With -g 1 each picture is a key frame, 40 ms after the one before, so the windows' round
  // bounds fall exactly on key frames.
  return fixture("describe_all_key.mkv",
                 "-f lavfi -i testsrc2=size=64x48:rate=25:duration=48 -c:v libx264 "
                 "-preset ultrafast -g 1");
}

// The offset puts the first timestamps more than an hour in. The input's clock and the file's
// clock then differ widely, and a mix-up of the two cannot pass unnoticed.
std::string late_clock_ts() {
  return fixture("late_clock.ts", h264_aac_inputs(20) + " " + h264_aac_codecs() +
                                      " -output_ts_offset 3727.8 -f mpegts");
}

// Failures come back as JSON too, so the same helper serves both kinds of test. Text that is not
// JSON makes parse throw, which GoogleTest reports as a failed test.
nlohmann::json describe(const std::string& path, const std::string& options) {
  return nlohmann::json::parse(videocut_describe(path.c_str(), options.c_str()));
}

// The bounds are on the clock asked for and the times on the input's clock, so the offset is added
// to the bounds and taken off the times that are kept. With an offset of 1000 and a window from 0
// to 500, a time of 1200 is kept as 200. Both bounds are inclusive.
std::vector<int64_t> within(const std::vector<int64_t>& times, int64_t from, int64_t to,
                            int64_t offset) {
  std::vector<int64_t> kept;
  for (int64_t t : times) {
    if (t >= from + offset && t <= to + offset) kept.push_back(t - offset);
  }
  return kept;
}

// The input is a function, not a path, so that the fixture is made when the test runs and not
// while the table is being set up.
struct WindowCase {
  const char* name;
  std::string (*input)();
  bool file_clock;
  int64_t from_ms;  // on the clock; -1: no bound given
  int64_t to_ms;
};

// The row one_frame gives the same bound twice: 20000 ms is picture 500 at 25 fps, so the
// inclusive window holds exactly one key frame.
const WindowCase kWindows[] = {
    {"whole_file", all_key_frames_mkv, false, -1, -1},
    {"middle", all_key_frames_mkv, false, 10000, 30000},
    {"one_frame", all_key_frames_mkv, false, 20000, 20000},
    {"tail", all_key_frames_mkv, false, 47000, -1},
    {"ts_input_clock_whole", late_clock_ts, false, -1, -1},
    {"ts_file_clock_whole", late_clock_ts, true, -1, -1},
    {"ts_file_clock_window", late_clock_ts, true, 3000, 13000},
    {"ts_file_clock_edges", late_clock_ts, true, 2023, 8023},
};

// GoogleTest finds this by argument lookup and prints the name in place of the struct's raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.name;
}

class DescribeWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(DescribeWindow, ListsEveryKeyFrameInIt) {
  const WindowCase& c = GetParam();
  const std::string in = c.input();
  std::string options = std::string("{\"clock\":\"") + (c.file_clock ? "file" : "input") + "\"";
  // A bound of -1 is left out of the options instead of being sent, which tests the default for an
  // open window. The closing brace is added at the call.
  if (c.from_ms >= 0) options += ",\"from_ms\":" + std::to_string(c.from_ms);
  if (c.to_ms >= 0) options += ",\"to_ms\":" + std::to_string(c.to_ms);
  const nlohmann::json described = describe(in, options + "}");
  // Stop here on a failure: reading a key that does not exist through a const nlohmann::json is
  // undefined.
  ASSERT_TRUE(described["ok"]) << described;
  const int64_t start_ms = file_start_ms(in);
  EXPECT_EQ(described["input_start_ms"], start_ms);
  EXPECT_EQ(described["start_ms"], c.file_clock ? 0 : start_ms);
  const int64_t offset = c.file_clock ? start_ms : 0;
  // The open bounds are halved because within adds the offset to them; INT64_MAX plus a positive
  // offset would overflow.
  const std::vector<int64_t> expected =
      within(keyframes_ms(in, "v:0"), c.from_ms < 0 ? INT64_MIN / 2 : c.from_ms,
             c.to_ms < 0 ? INT64_MAX / 2 : c.to_ms, offset);
  EXPECT_EQ(described["keyframes"]["times_ms"].get<std::vector<int64_t>>(), expected);
  // All 1200 times of the longest input must come back, with no limit on the list cutting it
  // short.
  EXPECT_TRUE(described["keyframes"]["complete"]);
}

INSTANTIATE_TEST_SUITE_P(Windows, DescribeWindow, testing::ValuesIn(kWindows),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                           return std::string(info.param.name);
                         });

// The end on the input's clock is start plus length, and on the file's clock the length alone. The
// top-level end_ms follows the clock named in the options.
TEST(Describe, TellsTheSpanOnBothClocks) {
  const std::string in = late_clock_ts();
  const nlohmann::json described = describe(in, "{\"clock\":\"file\"}");
  const int64_t start_ms = file_start_ms(in);
  const int64_t length_ms = duration_ms(in);
  EXPECT_EQ(described["file"]["start_ms"], 0);
  EXPECT_EQ(described["file"]["end_ms"], length_ms);
  EXPECT_EQ(described["input"]["start_ms"], start_ms);
  EXPECT_EQ(described["input"]["end_ms"], start_ms + length_ms);
  EXPECT_EQ(described["end_ms"], length_ms);
  EXPECT_EQ(described["format"], "mpegts");
}

// The maps put the video at 0, the same tone twice at 1 and 2, and the subtitles at 3, which is
// the order the indexes below rely on.
TEST(Describe, NamesEachStreamsLanguageTitleAndDispositions) {
  const std::string cues =
      text_fixture("describe_cues.srt", "1\n00:00:00,500 --> 00:00:01,000\nhi\n");
  const std::string in = fixture(
      "describe_tagged.mkv",
      "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -f lavfi -i sine=duration=2 -i " +
          shell_quote(cues) +
          " -map 0 -map 1 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac -c:s srt "
          "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fre "
          "-metadata:s:a:1 title=Commentary -disposition:a:0 default -disposition:a:1 comment "
          "-disposition:s:0 forced");
  const nlohmann::json streams = describe(in, "")["streams"];
  ASSERT_EQ(streams.size(), 4u) << streams;
  EXPECT_EQ(streams[1]["language"], "eng");
  // The whole value is compared, so a further disposition listed beside the expected one would
  // fail as well.
  EXPECT_EQ(streams[1]["dispositions"], nlohmann::json({"default"}));
  EXPECT_EQ(streams[2]["language"], "fre");
  EXPECT_EQ(streams[2]["title"], "Commentary");
  EXPECT_EQ(streams[2]["dispositions"], nlohmann::json({"comment"}));
  EXPECT_EQ(streams[3]["type"], "subtitle");
  EXPECT_EQ(streams[3]["dispositions"], nlohmann::json({"forced"}));
  // A stream without a title still has the key, with an empty string.
  EXPECT_EQ(streams[0]["title"], "");
}

struct FailureCase {
  const char* name;
  const char* path;
  const char* options;
  const char* error_start;
};

// No file is made for any.mp4, yet its rows expect a complaint about the options and not about
// opening it: the options are checked first. The option dry_run belongs to the cut and is refused
// here.
const FailureCase kFailures[] = {
    {"empty_path", "", "", "empty path"},
    {"missing", "/nonexistent/describe.mp4", "", "open: No such file or directory"},
    {"bad_json", "any.mp4", "{", "bad options: options are not JSON"},
    {"unknown_key", "any.mp4", "{\"window\":1}", "bad options: unknown option \"window\""},
    {"bad_time", "any.mp4", "{\"from_ms\":1.5}", "bad options: \"from_ms\" is a whole number"},
    {"reversed", "any.mp4", "{\"from_ms\":5,\"to_ms\":4}", "bad options: \"from_ms\" is after"},
    {"cut_option", "any.mp4", "{\"dry_run\":true}", "bad options: unknown option \"dry_run\""},
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class DescribeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DescribeFailure, SaysWhy) {
  const FailureCase& c = GetParam();
  const nlohmann::json described = describe(c.path, c.options);
  EXPECT_FALSE(described["ok"]);
  // Searching backwards from position 0 can match only at the start of the text, so this tests for
  // a prefix.
  EXPECT_EQ(described["error"].get<std::string>().rfind(c.error_start, 0), 0u) << described;
}

INSTANTIATE_TEST_SUITE_P(Cases, DescribeFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
