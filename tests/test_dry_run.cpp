// SPDX-License-Identifier: LGPL-2.1-or-later
// A dry run is the cut's own plan: for a table of starts (key frames on and
// between milliseconds, on both clocks) it reports the start and end the cut
// then makes, and it writes nothing at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// 29.97 fps with a key frame every 10 pictures: at 0, 333.667, 667.333,
// 1001 ... ms, listed as 0, 334, 667, 1001.
std::string ntsc_groups_of_10_mp4() {
  // The minimum interval equals the maximum and scene detection is off, so x264 adds no key frames
  // between the regular ones and the times above hold.
  return fixture("dry_run_ntsc_g10.mp4",
                 "-f lavfi -i testsrc2=size=160x120:rate=30000/1001:duration=6 "
                 "-f lavfi -i sine=duration=6 -c:v libx264 -preset ultrafast -g 10 "
                 "-keyint_min 10 -sc_threshold 0 -c:a aac");
}

// The describe tests make late_clock.ts with the same arguments. Changing them in one place alone
// would let one name stand for two different inputs.
std::string late_clock_ts() {
  return fixture("late_clock.ts", h264_aac_inputs(20) + " " + h264_aac_codecs() +
                                      " -output_ts_offset 3727.8 -f mpegts");
}

// At 8000 Hz a millisecond is 8 samples and the whole tone is 32000, the numbers the exact start
// test counts with.
std::string tone_wav() {
  return fixture("dry_run_tone.wav", "-f lavfi -i sine=duration=4:sample_rate=8000");
}

// The starts are on the clock named in the row; the extension is that of the output, which can
// differ in format from the input.
struct DryRunCase {
  const char* name;
  std::string (*input)();
  const char* clock;
  const char* extension;
  std::vector<int64_t> starts_ms;
};

// The starts lie on both sides of a listed key frame, as 333, 334 and 335 do around the one at
// 333.667 ms. Those at 5800 in the MP4 and 3999 in the WAV ask for an end past the input's, since
// the test adds 700 ms to each.
const DryRunCase kCases[] = {
    {"ntsc_mp4",
     ntsc_groups_of_10_mp4,
     "input",
     "mp4",
     {0, 1, 333, 334, 335, 500, 666, 667, 1000, 1001, 2002, 5800}},
    {"ntsc_into_mkv", ntsc_groups_of_10_mp4, "input", "mkv", {333, 334, 1000, 1001}},
    {"late_ts_file_clock", late_clock_ts, "file", "mkv", {0, 1, 1999, 2000, 2001, 7000, 19000}},
    {"late_ts_into_ts", late_clock_ts, "file", "ts", {0, 2000, 2001, 9999}},
    {"wav", tone_wav, "input", "wav", {0, 1, 1250, 3999}},
};

void PrintTo(const DryRunCase& c, std::ostream* os) {
  *os << c.name;
}

class DryRun : public testing::TestWithParam<DryRunCase> {};

TEST_P(DryRun, ReportsTheStartAndEndTheCutMakes) {
  const DryRunCase& c = GetParam();
  const std::string dir = scratch_dir(std::string("DryRun_") + c.name);
  const std::string clock = std::string("\"clock\":\"") + c.clock + "\"";
  const nlohmann::json described =
      nlohmann::json::parse(videocut_describe(c.input().c_str(), ("{" + clock + "}").c_str()));
  const std::vector<int64_t> keyframes = described["keyframes"]["times_ms"];
  // A start before the first key frame cannot be met, so the check below allows the cut to begin
  // as late as this. An input that lists no key frames gets 0, which leaves the asked start as the
  // limit.
  const int64_t first_keyframe_ms = keyframes.empty() ? 0 : keyframes.front();
  for (int64_t start_ms : c.starts_ms) {
    SCOPED_TRACE("start " + std::to_string(start_ms));
    const int64_t end_ms = start_ms + 700;
    // The plan and the cut get separate paths; with a shared one, the file made by the cut could
    // hide what the dry run did.
    const std::string planned = dir + "/planned_" + std::to_string(start_ms) + "." + c.extension;
    const std::string made = dir + "/made_" + std::to_string(start_ms) + "." + c.extension;
    const CutOutcome plan =
        run_cut_with(c.input(), planned, start_ms, end_ms, "{" + clock + ",\"dry_run\":true}");
    const CutOutcome cut = run_cut_with(c.input(), made, start_ms, end_ms, "{" + clock + "}");
    ASSERT_EQ(plan.state, VIDEOCUT_DONE) << plan.result;
    ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
    // The cut's own report is the reference, so the plan is compared with what the cut did and not
    // with a computed time.
    EXPECT_EQ(json_integer(plan.result, "actual_start_ms"),
              json_integer(cut.result, "actual_start_ms"))
        << plan.result << "\n"
        << cut.result;
    EXPECT_EQ(json_integer(plan.result, "end_ms"), json_integer(cut.result, "end_ms"));
    // Never later than asked, unless the first key frame is.
    EXPECT_LE(json_integer(cut.result, "actual_start_ms"), std::max(start_ms, first_keyframe_ms))
        << cut.result;
    // The plan still ends as done, but its counters stay at 0 because nothing was copied.
    EXPECT_EQ(json_integer(plan.result, "packets_written"), 0);
    EXPECT_EQ(json_integer(plan.result, "out_size_bytes"), 0);
    EXPECT_FALSE(std::filesystem::exists(planned)) << "a dry run writes nothing";
    EXPECT_TRUE(std::filesystem::exists(made));
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DryRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DryRunCase>& info) {
                           return std::string(info.param.name);
                         });

// Without video a start is exact: a WAV cut from 0 keeps every sample, and
// one from 1250 ms begins with the sample there.
TEST(ExactAudioStart, KeepsEverySampleFromTheStart) {
  const std::string in = tone_wav();
  const std::string dir = scratch_dir("ExactAudioStart");
  // For a WAV the stream's time base is one over the sample rate, so duration_ts counts samples
  // and a loss of even one would show.
  const int64_t samples =
      integer_field(ffprobe_json("-show_streams", in)["streams"][0], "duration_ts", -1);
  // This pins the fixture to 4 s * 8000 samples; the subtraction at the end depends on that rate.
  ASSERT_EQ(samples, 32000);
  const CutOutcome whole = run_cut(in, dir + "/whole.wav", 0, -1);
  const CutOutcome later = run_cut(in, dir + "/later.wav", 1250, -1);
  ASSERT_EQ(whole.state, VIDEOCUT_DONE) << whole.result;
  ASSERT_EQ(later.state, VIDEOCUT_DONE) << later.result;
  EXPECT_EQ(integer_field(ffprobe_json("-show_streams", dir + "/whole.wav")["streams"][0],
                          "duration_ts", -1),
            samples);
  // 1250 ms * 8 samples = 10000 samples lie before the start, so 22000 must remain.
  EXPECT_EQ(integer_field(ffprobe_json("-show_streams", dir + "/later.wav")["streams"][0],
                          "duration_ts", -1),
            samples - 10000);
}

}  // namespace
