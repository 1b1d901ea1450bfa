// Where a cut ends: an end at or past the input's end (or none) copies to
// the input's last packet, also when its timestamps start above 0; and
// without moving pictures any stream's packet at or past the end ends it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/mend_support.h"
#include "support/run.h"

using namespace mend_support;
using testing_support::fixture;
using testing_support::scratch_dir;

namespace {

constexpr int64_t kMicrosecondsPerMs = 1000;

// A format-level time printed by ffprobe in seconds with six decimals, in
// microseconds.
int64_t format_time_us(const std::string& path, const std::string& entry) {
  const std::string text =
      testing_support::ffprobe("-show_entries format=" + entry + " -of csv=p=0", path);
  return std::llround(std::strtod(text.c_str(), nullptr) * 1e6);
}

// The input's end on its own timestamp scale: its start time, rounded to
// milliseconds, plus its duration, truncated to milliseconds.
int64_t input_end_ms(const std::string& path) {
  const int64_t start_us = format_time_us(path, "start_time");
  const int64_t start_ms = (start_us + kMicrosecondsPerMs / 2) / kMicrosecondsPerMs;
  return start_ms + format_time_us(path, "duration") / kMicrosecondsPerMs;
}

struct EndCase {
  const char* name;
  std::string (*input)();
  int64_t start_ms;
  int64_t keyframe_ms;  // where the cut begins
  int64_t end_ms;
  bool to_input_end;  // the end is settled to the input's end
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr int64_t kNoEnd = -1;

const EndCase kEndCases[] = {
    // MPEG-TS timestamps start near 1.46 s, so the input ends near 25.48 s.
    {"ts_no_end", testing_support::h264_aac_ts, 9000, 7480, kNoEnd, true},
    {"ts_end_past_input", testing_support::h264_aac_ts, 9000, 7480, 30000, true},
    {"ts_end_between_duration_and_input_end", testing_support::h264_aac_ts, 9000, 7480, 24500,
     false},
    {"ts_end_inside", testing_support::h264_aac_ts, 9000, 7480, 20000, false},
    {"mp4_no_end", testing_support::h264_aac_mp4, 9000, 8000, kNoEnd, true},
};

class CutEnd : public testing::TestWithParam<EndCase> {};

// Copies every video packet, in decode order, from the key frame on until the
// first one shown at or after the end, or to the input's last packet.
TEST_P(CutEnd, KeepsTheVideoUpToTheEnd) {
  const EndCase& c = GetParam();
  const std::string in = c.input();
  const std::string out = scratch_dir(std::string("CutEnd_") + c.name) + "/cut.mkv";
  const CutOutcome cut = run_cut(in, out, c.start_ms, c.end_ms);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(json_number(cut.result, "actual_start_ms"), c.keyframe_ms);
  EXPECT_EQ(json_number(cut.result, "end_ms"), c.to_input_end ? input_end_ms(in) : c.end_ms);
  EXPECT_EQ(json_number(cut.progress, "total_ms"),
            format_time_us(in, "duration") / kMicrosecondsPerMs);

  const std::vector<PacketInfo> in_video = packets(in, "v:0");
  const TimeBase base = time_base(in, "v:0");
  size_t expected = 0;
  bool copying = false;
  for (const PacketInfo& packet : in_video) {
    if (packet.key && to_ms(packet.pts, base) == c.keyframe_ms) copying = true;
    if (!copying) continue;
    if (!c.to_input_end && packet.pts != kNoTime && to_ms(packet.pts, base) >= c.end_ms) break;
    ++expected;
  }
  ASSERT_GT(expected, 0u);
  EXPECT_EQ(packets(out, "v:0").size(), expected);
}

INSTANTIATE_TEST_SUITE_P(Ends, CutEnd, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

// 30 s 440 Hz tone.
std::string tone_mp3() {
  return fixture("tone_30s.mp3",
                 "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=30 -c:a libmp3lame "
                 "-b:a 64k");
}
std::string tone_m4a() {
  return fixture("tone_30s.m4a",
                 "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -c:a aac -b:a 64k");
}
std::string cover_png() {
  return fixture("cover_64.png", "-f lavfi -i testsrc=size=64x64:rate=1 -frames:v 1");
}
// The tones with the picture as cover art (an attached picture).
std::string with_cover(const std::string& name, const std::string& tone) {
  return fixture(name, "-i " + testing_support::shell_quote(tone) + " -i " +
                           testing_support::shell_quote(cover_png()) +
                           " -map 0 -map 1 -c copy -disposition:v:0 attached_pic");
}
std::string tone_cover_mp3() {
  return with_cover("tone_cover_30s.mp3", tone_mp3());
}
std::string tone_cover_m4a() {
  return with_cover("tone_cover_30s.m4a", tone_m4a());
}

struct AudioCase {
  const char* name;
  std::string (*input)();
  bool has_cover;
};

void PrintTo(const AudioCase& c, std::ostream* os) {
  *os << c.name;
}

const AudioCase kAudioCases[] = {
    {"mp3", tone_mp3, false},
    {"m4a", tone_m4a, false},
    {"mp3_with_cover", tone_cover_mp3, true},
    {"m4a_with_cover", tone_cover_m4a, true},
};

class CutWithoutVideo : public testing::TestWithParam<AudioCase> {};

constexpr int64_t kAudioStartMs = 10000;
constexpr int64_t kAudioEndMs = 20000;
// One audio frame (26 ms for MP3, 21 ms for AAC) either way, and a little.
constexpr double kAudioLengthSlackS = 0.05;

TEST_P(CutWithoutVideo, EndsAtTheEnd) {
  const AudioCase& c = GetParam();
  const std::string in = c.input();
  const std::string out = scratch_dir(std::string("CutWithoutVideo_") + c.name) + "/cut.mkv";
  const CutOutcome cut = run_cut(in, out, kAudioStartMs, kAudioEndMs);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  // A still picture is no start of the cut.
  EXPECT_EQ(json_number(cut.result, "actual_start_ms"), -1);

  const double length_s = format_time_us(out, "duration") / 1e6;
  EXPECT_NEAR(length_s, (kAudioEndMs - kAudioStartMs) / 1000.0, kAudioLengthSlackS);
  if (c.has_cover) {
    EXPECT_EQ(packets(out, "v:0").size(), 1u) << "the cover is copied once";
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, CutWithoutVideo, testing::ValuesIn(kAudioCases),
                         [](const testing::TestParamInfo<AudioCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
