// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a cut ends: the end is settled against the input's end on its own
// timestamp scale (an end at or past it, or none, copies to the input's last
// packet, also when its timestamps start above 0, as in MPEG-TS), the video
// is copied until decode order passes the end, keeping every picture shown
// before it and the later ones they may need, and without moving pictures
// any stream's packet at or past the end ends the cut.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// 24 s Matroska written as a live stream: no duration in the file.
std::string no_duration_mkv() {
  return fixture("h264_aac_24s_live.mkv",
                 h264_aac_inputs(24) + " " + h264_aac_codecs() + " -f matroska -live 1");
}

constexpr int64_t kNoEnd = -1;
// The reported end is the input's end on its own scale: its start time plus
// its duration.
constexpr int64_t kInputEnd = -1;
// The reported end is where the input's packets end (an input without a
// stated duration, cut to its end).
constexpr int64_t kPacketsEnd = -2;
// The key frame the cut begins at is the one ffprobe shows at or before the
// start; a row that gives it names it for the reader.
constexpr int64_t kKeyframeFromInput = -1;

struct EndCase {
  const char* name;
  std::string (*input)();
  int64_t start_ms;
  int64_t end_ms;
  int64_t reported_end_ms;  // kInputEnd, kPacketsEnd, or the end_ms the result reports
  bool to_input_end;        // the copy runs to the input's last packet
  int64_t keyframe_ms;      // where the cut begins, or kKeyframeFromInput
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

const EndCase kEndCases[] = {
    {"WithinInput", h264_aac_mp4, 16000, 20000, 20000, false, kKeyframeFromInput},
    {"BeyondDuration", h264_aac_mp4, 16000, 99999, 24000, true, kKeyframeFromInput},
    {"AtDuration", h264_aac_mp4, 16000, 24000, 24000, true, kKeyframeFromInput},
    {"Negative", h264_aac_mp4, 16000, kNoEnd, 24000, true, kKeyframeFromInput},
    {"NegativeFromThousand", h264_aac_mp4, 1000, kNoEnd, 24000, true, kKeyframeFromInput},
    {"Mp4NoEnd", h264_aac_mp4, 9000, kNoEnd, kInputEnd, true, 8000},
    {"ZeroToMinusFive", h264_aac_mkv, 0, -5, kInputEnd, true, kKeyframeFromInput},
    // MPEG-TS timestamps start near 1.46 s, so the input ends near 25.48 s.
    {"NegativeOnLateScale", h264_aac_ts, 16000, kNoEnd, kInputEnd, true, kKeyframeFromInput},
    {"TsNoEnd", h264_aac_ts, 9000, kNoEnd, kInputEnd, true, 7480},
    {"BeyondOnLateScale", h264_aac_ts, 16000, 30000, kInputEnd, true, kKeyframeFromInput},
    {"TsEndPastInput", h264_aac_ts, 9000, 30000, kInputEnd, true, 7480},
    // Past the duration alone, but inside the input's end.
    {"InsideLateScale", h264_aac_ts, 16000, 25000, 25000, false, kKeyframeFromInput},
    {"TsEndBetweenDurationAndInputEnd", h264_aac_ts, 9000, 24500, 24500, false, 7480},
    {"TsEndInside", h264_aac_ts, 9000, 20000, 20000, false, 7480},
    {"NoDurationNegative", no_duration_mkv, 6000, kNoEnd, kPacketsEnd, true, kKeyframeFromInput},
    {"NoDurationBounded", no_duration_mkv, 6000, 12000, 12000, false, kKeyframeFromInput},
};

class EndRules : public testing::TestWithParam<EndCase> {};

// The settled end in the reports, and every video packet, in decode order,
// from the key frame on until the first one shown at or after the end, or to
// the input's last packet.
TEST_P(EndRules, SettledEndAndCopiedRange) {
  const EndCase& c = GetParam();
  const std::string in = c.input();
  const std::string out = scratch_dir(std::string("EndRules_") + c.name) + "/cut.mkv";
  const CutOutcome cut = run_cut(in, out, c.start_ms, c.end_ms);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;

  const int64_t copied_end = c.to_input_end ? kNoEnd : c.end_ms;
  const ExpectedVideo expected = expected_video(in, c.start_ms, copied_end);
  ASSERT_GT(expected.packets, 0);
  // Pictures past the end that pictures before it need are copied, and
  // shown: then the output ends where the latest of them does.
  const bool past_end_copied = copied_end != kNoEnd && expected.last_pts_ms >= copied_end;
  const int64_t reported = past_end_copied                    ? expected.end_ms
                           : c.reported_end_ms == kInputEnd   ? input_end_ms(in)
                           : c.reported_end_ms == kPacketsEnd ? packets_end_ms(in)
                                                              : c.reported_end_ms;
  EXPECT_EQ(json_integer(cut.result, "end_ms"), reported);
  EXPECT_EQ(json_integer(cut.progress, "total_ms"), duration_ms(in));
  if (c.keyframe_ms != kKeyframeFromInput) {
    ASSERT_EQ(expected.keyframe_ms, c.keyframe_ms);
  }
  EXPECT_EQ(json_integer(cut.result, "actual_start_ms"), expected.keyframe_ms);

  expect_streams_start_with_video(out);
  expect_video_range(in, out, c.start_ms, copied_end);
  EXPECT_EQ(json_integer(cut.result, "packets_written"), packet_count(out));
}

INSTANTIATE_TEST_SUITE_P(Table, EndRules, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

// Without a stated duration the total is 0, and a cut to the end reports
// where the input's packets end.
TEST(CutEnd, NoDurationReportsZeroTotal) {
  const std::string in = no_duration_mkv();
  const std::string out = scratch_dir("CutEndNoDuration") + "/cut.mkv";
  const CutOutcome cut = run_cut(in, out, 0, kNoEnd);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(json_integer(cut.progress, "total_ms"), 0);
  EXPECT_EQ(json_integer(cut.result, "end_ms"), packets_end_ms(in));
  expect_video_range(in, out, 0, kNoEnd);
}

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
  return fixture(name, "-i " + shell_quote(tone) + " -i " + shell_quote(cover_png()) +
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
  EXPECT_EQ(json_integer(cut.result, "actual_start_ms"), -1);

  const double length_s = std::strtod(text_field(read_format(out), "duration").c_str(), nullptr);
  EXPECT_NEAR(length_s, (kAudioEndMs - kAudioStartMs) / 1000.0, kAudioLengthSlackS);
  if (c.has_cover) {
    EXPECT_EQ(read_packets(out, "v:0").size(), 1u) << "the cover is copied once";
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, CutWithoutVideo, testing::ValuesIn(kAudioCases),
                         [](const testing::TestParamInfo<AudioCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
