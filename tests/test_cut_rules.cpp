// SPDX-License-Identifier: LGPL-2.1-or-later
// The cut's rules on plain numbers: the end, the start tests, the key-frame
// restart filter, the clock and the shift, what comes before 0, the
// subtitle clip, the chapters and the dts repair. The
// ffprobe tests show them on files; these pin each rule's edges.

#include <gtest/gtest.h>

#include <optional>

#include "cut_rules.h"

namespace {

// AV_NOPTS_VALUE is FFmpeg's mark for a missing timestamp and equals INT64_MIN, so arithmetic on
// real times must not produce that number by accident. The saturation checks in the Shift test
// depend on this.
constexpr int64_t kNone = AV_NOPTS_VALUE;
constexpr AVRational k90kHz = {1, 90000};
// One tick is 40 ms, so a pts in this base reads as a frame number.
constexpr AVRational kFrames25 = {1, 25};

// One input for settle_end: the duration and start time are in microseconds, while the requested
// end is in milliseconds with -1 for none. The expected values are listed as total, reported end,
// end bound, and a bound of 0 means that nothing has to stop the cut early.
struct EndCase {
  const char* name;
  int64_t duration_us, start_time_us, requested_ms;
  SettledEnd expected;
};

// The requested end is compared with start plus duration, not with the duration alone. With a
// start of 1400 ms and a duration of 24000 ms the input ends at 25400: a request for 25000 stays
// as the bound, while one for 25400 reaches the end and the bound becomes 0. A duration of 999 us
// comes to 0 whole milliseconds and then gives the same results as an unknown one.
constexpr EndCase kEndCases[] = {
    {"unknown_duration_no_end", kNone, kNone, -1, {0, 0, 0}},
    {"unknown_duration_keeps_end", kNone, 0, 5000, {0, 5000, 5000}},
    {"no_end_is_input_end", 24000000, 0, -1, {24000, 24000, 0}},
    {"end_past_input_copies_all", 24000000, 0, 30000, {24000, 24000, 0}},
    {"end_at_input_end_copies_all", 24000000, 0, 24000, {24000, 24000, 0}},
    {"end_inside_stays", 24000000, 0, 9000, {24000, 9000, 9000}},
    {"input_end_on_its_own_scale", 24000000, 1400000, 25000, {24000, 25000, 25000}},
    {"past_shifted_input_end", 24000000, 1400000, 25400, {24000, 25400, 0}},
    {"tiny_duration_keeps_end", 999, 0, 5000, {0, 5000, 5000}},
    {"tiny_duration_no_end", 999, 0, -1, {0, 0, 0}},
};

class SettleEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(SettleEnd, GivesTotalReportedEndAndBound) {
  const EndCase& c = GetParam();
  const SettledEnd end = settle_end(c.duration_us, c.start_time_us, c.requested_ms);
  EXPECT_EQ(end.total_ms, c.expected.total_ms);
  EXPECT_EQ(end.reported_end_ms, c.expected.reported_end_ms);
  EXPECT_EQ(end.end_bound_ms, c.expected.end_bound_ms);
}

// The row's name becomes part of the test's name. GoogleTest accepts letters, digits and
// underscores there and needs each name to be unique within the suite, so a new row has to respect
// both.
INSTANTIATE_TEST_SUITE_P(Cases, SettleEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return info.param.name; });

// The bound itself is already outside the cut: with a bound of 9000, a packet at 8999 still
// belongs to it and one at 9000 ends it. The time -1 is what input_time_ms gives for a missing
// pts, and the bound 0 is what settle_end gives when the whole input is copied.
TEST(EndTest, OnlyATimedPacketAtOrPastABoundEndsTheCut) {
  EXPECT_TRUE(is_past_end(9000, 9000));
  EXPECT_TRUE(is_past_end(9001, 9000));
  EXPECT_FALSE(is_past_end(8999, 9000));
  EXPECT_FALSE(is_past_end(-1, 9000)) << "a packet without pts";
  EXPECT_FALSE(is_past_end(50000, 0)) << "no end bound";
  EXPECT_FALSE(is_past_end(50000, -1)) << "no end bound";
}

// The flags say, in order, whether the cut has a moving video, whether this packet belongs to it,
// and whether the packet's stream is a still picture. Once there is a moving video it alone
// decides, so audio running ahead of it cannot end the cut early.
TEST(EndTest, MovingVideoEndsTheCutOrAnyStreamButAStillWithoutIt) {
  EXPECT_TRUE(ends_cut(true, true, false));
  EXPECT_FALSE(ends_cut(true, false, false)) << "audio beside video";
  EXPECT_FALSE(ends_cut(true, false, true)) << "cover art beside video";
  EXPECT_TRUE(ends_cut(false, false, false)) << "audio alone";
  EXPECT_FALSE(ends_cut(false, false, true)) << "cover art beside audio";
}

// A missing pts turns into -1 here instead of staying AV_NOPTS_VALUE, and is_past_end relies on
// that to let untimed packets through. In the 1/25 base one tick gives 1000 / 25 = 40 ms.
TEST(InputTime, IsMillisecondsOrMinusOneWithoutPts) {
  EXPECT_EQ(input_time_ms(kNone, k90kHz), -1);
  EXPECT_EQ(input_time_ms(900000, k90kHz), 10000);
  EXPECT_EQ(input_time_ms(1, kFrames25), 40);
}

// A pts of 0 is a real time and must pass; testing the pts for being nonzero would lose a key
// frame at the very beginning.
TEST(StartTest, AKeyPacketNeedsAPts) {
  EXPECT_TRUE(is_key_with_pts(AV_PKT_FLAG_KEY, 0));
  EXPECT_FALSE(is_key_with_pts(AV_PKT_FLAG_KEY, kNone));
  EXPECT_FALSE(is_key_with_pts(0, 0));
}

// A start names a whole millisecond, compared as the probe rounds a key
// frame's time: to the nearest millisecond. A key frame the probe lists at
// 10000 (shown from 9999.5 up to 10000.499 ms) starts a cut asked to start
// there; one it lists at 10001 does not.
TEST(StartTest, AtOrBeforeTheStartAsTheProbeRounds) {
  // The limit lies half a millisecond past the start, 10000 * 1000 + 500, and is exclusive: a
  // frame at exactly 10000.500 ms is already too late, as the check with 900045 ticks shows.
  EXPECT_EQ(start_end_us(10000), 10000500);
  // One millisecond more than INT64_MAX / 1000 no longer fits once multiplied by 1000, so the
  // result stays at the largest value instead of wrapping to a negative time.
  EXPECT_EQ(start_end_us(INT64_MAX / 1000 + 1), INT64_MAX) << "saturates";
  EXPECT_EQ(start_end_us(INT64_MAX), INT64_MAX);
  // The time is in microseconds and the step in milliseconds: 10000999 - 1000 * 1000 = 9000999.
  EXPECT_EQ(stepped_back_us(10000999, 1000), 9000999);
  // INT64_MAX / 2 milliseconds does not fit in microseconds, so the step becomes INT64_MAX, and
  // INT64_MAX - INT64_MAX is 0.
  EXPECT_EQ(stepped_back_us(INT64_MAX, INT64_MAX / 2), 0)
      << "a step too long for microseconds is the longest one";
  // Only 5 us are left above the smallest value, so a step of 1000000 us stops there instead of
  // wrapping to a late time.
  EXPECT_EQ(stepped_back_us(INT64_MIN + 5, 1000), INT64_MIN);
  EXPECT_TRUE(at_or_before_start(900000, k90kHz, 10000));
  EXPECT_TRUE(at_or_before_start(900044, k90kHz, 10000));   // 10000.489 ms, listed as 10000
  EXPECT_FALSE(at_or_before_start(900045, k90kHz, 10000));  // 10000.500 ms, listed as 10001
  EXPECT_FALSE(at_or_before_start(900089, k90kHz, 10000));  // 10000.989 ms, listed as 10001
  // 29.97 fps key frames: 1668.335 ms after 50 frames is listed as 1668;
  // 333.667 ms after 10 frames is listed as 334 and must not start a cut
  // asked at 333.
  constexpr AVRational k29_97 = {1001, 30000};
  EXPECT_TRUE(at_or_before_start(50, k29_97, 1668));
  EXPECT_FALSE(at_or_before_start(50, k29_97, 1667));
  EXPECT_TRUE(at_or_before_start(10, k29_97, 334));
  EXPECT_FALSE(at_or_before_start(10, k29_97, 333));
  // 26/25 s is 1040 ms: after a start at 1030 ms, though 1030 ms rounds to
  // frame 26 in the stream's time base.
  EXPECT_FALSE(at_or_before_start(26, kFrames25, 1030));
  // A frame without a time cannot be placed before the start, so it does not qualify.
  EXPECT_FALSE(at_or_before_start(kNone, k90kHz, 10000));
  EXPECT_TRUE(is_key_by_start(AV_PKT_FLAG_KEY, 900000, k90kHz, 10000));
  EXPECT_FALSE(is_key_by_start(0, 900000, k90kHz, 10000)) << "not a key frame";
  // 990000 ticks are 11000 ms, a full second after the start.
  EXPECT_FALSE(is_key_by_start(AV_PKT_FLAG_KEY, 990000, k90kHz, 10000)) << "shown after";
}

// A video packet met after the seek. The flag started tells whether the cut has already begun
// writing video; the same packet can be dropped before that point and kept after it.
struct RestartCase {
  const char* name;
  int flags, size;
  int64_t pts;
  bool started;
  RestartVideo expected;
};

// The scanned key frame: 5000 bytes at pts 720000.
constexpr RestartCase kRestartCases[] = {
    {"the_key_frame", AV_PKT_FLAG_KEY, 5000, 720000, false, RestartVideo::kTakeScannedStamps},
    {"the_key_frame_lost_its_pts", AV_PKT_FLAG_KEY, 5000, kNone, false,
     RestartVideo::kTakeScannedStamps},
    {"other_size_same_pts", AV_PKT_FLAG_KEY, 4000, 720000, false, RestartVideo::kStart},
    {"later_key_frame", AV_PKT_FLAG_KEY, 4000, 900000, false, RestartVideo::kStart},
    {"earlier_key_frame", AV_PKT_FLAG_KEY, 4000, 540000, false, RestartVideo::kDrop},
    {"key_frame_without_pts", AV_PKT_FLAG_KEY, 4000, kNone, false, RestartVideo::kDrop},
    {"later_picture", 0, 5000, 900000, false, RestartVideo::kDrop},
    {"started_later_picture", 0, 3000, 723600, true, RestartVideo::kKeep},
    {"started_picture_without_pts", 0, 3000, kNone, true, RestartVideo::kKeep},
    {"started_leading_picture", 0, 3000, 716400, true, RestartVideo::kDrop},
};

class RestartFilter : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartFilter, DecidesVideoAroundTheRestartKeyFrame) {
  const RestartCase& c = GetParam();
  // The numbers 5000 and 720000 are the size and pts of the scanned key frame. A key packet of
  // that size with that pts, or with none, is taken to be it and gets the scanned stamps. Before
  // the start, another key packet begins the cut only from 720000 on, and the rest is dropped.
  // After the start, a picture at 716400 is dropped because it shows before the key frame, while
  // one without a pts is kept.
  EXPECT_EQ(restart_video(c.flags, c.size, c.pts, 5000, 720000, c.started), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartFilter, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return info.param.name; });

// The shift is subtracted, so a packet earlier than the shift becomes negative: 100 - 400 = -300.
// A missing shift leaves the timestamp as it was.
TEST(Shift, MovesOnlyPresentTimestampsByAKnownShift) {
  EXPECT_EQ(shifted(1000, 400), 600);
  EXPECT_EQ(shifted(100, 400), -300);
  EXPECT_EQ(shifted(kNone, 400), kNone);
  EXPECT_EQ(shifted(1000, kNone), 1000);
  // Timestamps of a damaged file near the ends of the range (a fuzzed input
  // gave a stream's first pts -INT64_MAX and a later one 128) saturate.
  EXPECT_EQ(shifted(128, -INT64_MAX), INT64_MAX);
  // The true result lies below the 64-bit range. It stops at INT64_MIN + 1, since INT64_MIN would
  // turn a real time into a missing one.
  EXPECT_EQ(shifted(-128, INT64_MAX), INT64_MIN + 1);
  EXPECT_EQ(shifted(INT64_MIN + 1, 1), INT64_MIN + 1) << "never the missing value";
  EXPECT_EQ(ends_at(INT64_MAX, 300), INT64_MAX);
  // Taking INT64_MIN away from a chapter's start of 0 does not fit in 64 bits, so the chapter is
  // left out.
  EXPECT_FALSE(chapter_in_cut({0, 1000}, INT64_MIN, INT64_MAX)) << "an offset past the range";
}

// Times are listed as pts, dts, duration, with 0 as the start of the cut; nullopt means that the
// cue is dropped.
struct CueCase {
  const char* name;
  CueTiming cue;
  std::optional<CueTiming> expected;
};

// A cue that begins before 0 keeps only the part after it: -500 with a duration of 2000 ends at
// 1500, so it becomes 0 with a duration of 1500. One ending exactly at 0 has nothing left to show,
// and one without a duration is not known to reach 0, so both go.
const CueCase kCueCases[] = {
    {"after_start_unchanged", {500, 500, 2000}, CueTiming{500, 500, 2000}},
    {"at_start_unchanged", {0, 0, 2000}, CueTiming{0, 0, 2000}},
    {"straddling_start_clipped", {-500, -500, 2000}, CueTiming{0, 0, 1500}},
    {"straddling_without_dts", {-500, kNone, 2000}, CueTiming{0, kNone, 1500}},
    {"ended_at_start_dropped", {-2000, -2000, 2000}, std::nullopt},
    {"ended_before_start_dropped", {-3000, -3000, 2000}, std::nullopt},
    {"no_duration_dropped", {-500, -500, 0}, std::nullopt},
    {"no_pts_unchanged", {kNone, kNone, 2000}, CueTiming{kNone, kNone, 2000}},
};

class SubtitleClip : public ::testing::TestWithParam<CueCase> {};

TEST_P(SubtitleClip, StartsACueAtZeroOrDropsIt) {
  const CueCase& c = GetParam();
  const std::optional<CueTiming> cue = clipped_cue(c.cue);
  // Both sides must agree on having a value before either is dereferenced below; a dropped cue
  // then ends the test.
  ASSERT_EQ(cue.has_value(), c.expected.has_value());
  if (!cue) return;
  EXPECT_EQ(cue->pts, c.expected->pts);
  EXPECT_EQ(cue->dts, c.expected->dts);
  EXPECT_EQ(cue->duration, c.expected->duration);
}

INSTANTIATE_TEST_SUITE_P(Cases, SubtitleClip, ::testing::ValuesIn(kCueCases),
                         [](const auto& info) { return info.param.name; });

// These four combinations of flags get the same answers as in ends_cut: the stream that sets the
// clock also decides the end.
TEST(Clock, IsSetByTheVideoOrWithoutItByAnyStreamButAStill) {
  EXPECT_TRUE(sets_clock(true, true, false));
  EXPECT_FALSE(sets_clock(true, false, false)) << "audio beside video";
  EXPECT_TRUE(sets_clock(false, false, false)) << "audio alone";
  EXPECT_FALSE(sets_clock(false, false, true)) << "cover art beside audio";
}

// A packet with its time relative to the start of the output. The flag kept_if_straddling is set
// in the audio rows and not in those of another video.
struct ZeroCase {
  const char* name;
  int64_t pts, duration;
  bool sets_clock, kept_if_straddling;
  BeforeZero expected;
};

// A negative pts is no reason to touch the stream that sets the clock. For others the end decides:
// -300 + 1024 = 724 reaches past 0, so the audio packet is moved, while -1024 + 1024 = 0 does not
// and the packet is dropped.
constexpr ZeroCase kZeroCases[] = {
    {"at_zero", 0, 1024, false, true, BeforeZero::kKeep},
    {"after_zero", 300, 1024, false, false, BeforeZero::kKeep},
    {"no_pts", kNone, 1024, false, false, BeforeZero::kKeep},
    {"clock_stream_leading_picture", -3600, 3600, true, false, BeforeZero::kKeep},
    {"audio_straddling", -300, 1024, false, true, BeforeZero::kStartAtZero},
    {"audio_ending_at_zero", -1024, 1024, false, true, BeforeZero::kDrop},
    {"audio_before", -3000, 1024, false, true, BeforeZero::kDrop},
    {"audio_without_duration", -300, 0, false, true, BeforeZero::kDrop},
    {"other_video_straddling", -300, 3600, false, false, BeforeZero::kDrop},
};

class PlaceBeforeZero : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(PlaceBeforeZero, KeepsMovesOrDrops) {
  const ZeroCase& c = GetParam();
  EXPECT_EQ(place_before_zero(c.pts, c.duration, c.sets_clock, c.kept_if_straddling), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceBeforeZero, ::testing::ValuesIn(kZeroCases),
                         [](const auto& info) { return info.param.name; });

// Unlike a clipped cue, the packet keeps its full duration of 1024 although 300 of it lay before
// 0. Pts and dts move by the same 300 ticks, which keeps their distance, so a dts of -400 may stay
// negative at -100.
TEST(PlaceBeforeZeroMove, AStraddlingPacketStartsAtZeroWhole) {
  const CueTiming moved = started_at_zero({-300, -300, 1024});
  EXPECT_EQ(moved.pts, 0);
  EXPECT_EQ(moved.dts, 0);
  EXPECT_EQ(moved.duration, 1024);
  EXPECT_EQ(started_at_zero({-300, -400, 1024}).dts, -100) << "dts moves with the pts";
  EXPECT_EQ(started_at_zero({-300, kNone, 1024}).dts, kNone);
}

// The offset and cut_end are on the input's clock, and INT64_MAX stands for no end. The expected
// span is on the output's clock, where the offset has become 0.
struct ChapterCase {
  const char* name;
  Span chapter;
  int64_t offset, cut_end;
  std::optional<Span> expected;
};

// Chapters in milliseconds; the cut runs from 4000 to 9000 on the input.
const ChapterCase kChapterCases[] = {
    {"before_the_cut", {0, 3000}, 4000, 9000, std::nullopt},
    {"ending_at_the_start", {0, 4000}, 4000, 9000, std::nullopt},
    {"straddling_the_start", {3000, 7000}, 4000, 9000, Span{0, 3000}},
    {"inside", {5000, 6000}, 4000, 9000, Span{1000, 2000}},
    {"straddling_the_end", {7000, 12000}, 4000, 9000, Span{3000, 5000}},
    {"starting_at_the_end", {9000, 12000}, 4000, 9000, std::nullopt},
    {"covering_the_cut", {0, 20000}, 4000, 9000, Span{0, 5000}},
    {"no_end", {7000, 12000}, 4000, INT64_MAX, Span{3000, 8000}},
};

class ChapterInCut : public ::testing::TestWithParam<ChapterCase> {};

// Clipping uses the input's clock, then the offset is taken off: 7000 to 12000 is cut at 9000 and
// comes out as 3000 to 5000. A chapter that only touches an edge of the cut is left out.
TEST_P(ChapterInCut, IsShiftedAndClippedToTheCut) {
  const ChapterCase& c = GetParam();
  const std::optional<Span> span = chapter_in_cut(c.chapter, c.offset, c.cut_end);
  ASSERT_EQ(span.has_value(), c.expected.has_value());
  if (!span) return;
  EXPECT_EQ(span->start, c.expected->start);
  EXPECT_EQ(span->end, c.expected->end);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChapterInCut, ::testing::ValuesIn(kChapterCases),
                         [](const auto& info) { return info.param.name; });

// Stamps are listed as pts, then dts. A last_dts of kNone means that no packet came before.
struct DtsCase {
  const char* name;
  Stamps stamps;
  int64_t last_dts;
  bool equal_allowed;
  Stamps expected;
};

// A dts that has to move goes to one past the last, even where equal values are allowed: 3 after 5
// becomes 6, not 5. The pts is then raised if it fell below, so 5 and 5 after 5 become 6 and 6.
// Without a dts nothing is repaired, and a missing pts is not filled in.
constexpr DtsCase kDtsCases[] = {
    {"first_packet_unchanged", {10, 5}, kNone, false, {10, 5}},
    {"increasing_unchanged", {10, 5}, 4, false, {10, 5}},
    {"repeated_moved_on", {10, 5}, 5, false, {10, 6}},
    {"repeated_allowed", {10, 5}, 5, true, {10, 5}},
    {"going_back_moved_on", {10, 3}, 5, true, {10, 6}},
    {"pts_raised_to_dts", {5, 5}, 5, false, {6, 6}},
    {"pts_below_dts_raised", {2, 4}, kNone, false, {4, 4}},
    {"no_dts_unchanged", {2, kNone}, 5, false, {2, kNone}},
    {"no_pts_stays_missing", {kNone, 3}, 5, false, {kNone, 6}},
};

class DtsRepair : public ::testing::TestWithParam<DtsCase> {};

TEST_P(DtsRepair, MakesDtsIncreaseAndPtsNotBelowIt) {
  const DtsCase& c = GetParam();
  const Stamps stamps = increasing_stamps(c.stamps, c.last_dts, c.equal_allowed);
  EXPECT_EQ(stamps.pts, c.expected.pts);
  EXPECT_EQ(stamps.dts, c.expected.dts);
}

INSTANTIATE_TEST_SUITE_P(Cases, DtsRepair, ::testing::ValuesIn(kDtsCases),
                         [](const auto& info) { return info.param.name; });

// Either reason is enough by itself; the answer has the meaning of equal_allowed in the rows
// above.
TEST(DtsRepairRule, EqualDtsOnlyForSubtitlesOrANonStrictMuxer) {
  EXPECT_TRUE(equal_dts_allowed(true, false));
  EXPECT_TRUE(equal_dts_allowed(false, true));
  EXPECT_FALSE(equal_dts_allowed(false, false));
}

}  // namespace
