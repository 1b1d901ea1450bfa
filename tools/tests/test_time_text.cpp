// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <ostream>

#include "time_text.h"

using namespace videocut_tool;

namespace {

// Can mark a refusal because parse_time accepts no sign, so no time it returns is negative.
constexpr int64_t kRefused = -1;
constexpr int64_t kSecond = 1000 * 1000;

struct TimeCase {
  const char* text;
  int64_t us;  // kRefused: not a time
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in TimeCase's namespace. The
// quotes keep the empty text visible in a failure message.
void PrintTo(const TimeCase& c, std::ostream* out) {
  *out << '"' << c.text << '"';
}

class ParseTime : public testing::TestWithParam<TimeCase> {};

// One body serves every table below. The ASSERT ends the test before an empty optional could be
// dereferenced.
TEST_P(ParseTime, ReadsTheRule) {
  const TimeCase& c = GetParam();
  const std::optional<int64_t> us = parse_time(c.text);
  if (c.us == kRefused) {
    EXPECT_FALSE(us.has_value()) << c.text << " gave " << us.value_or(0);
  } else {
    ASSERT_TRUE(us.has_value()) << c.text;
    EXPECT_EQ(*us, c.us) << c.text;
  }
}

// 0.000001 is the smallest step that can be written, one microsecond; 9.25 checks that a short
// fraction is scaled by its place and not read as 25 microseconds.
INSTANTIATE_TEST_SUITE_P(BareNumbersAreSeconds, ParseTime,
                         testing::Values(TimeCase{"65", 65 * kSecond}, TimeCase{"0", 0},
                                         TimeCase{"9.5", 9 * kSecond + 500000},
                                         TimeCase{"10.123456", 10123456}, TimeCase{"0.000001", 1},
                                         TimeCase{"9.25", 9250000}));

// The ms cases also guard the order of the suffix checks: with "s" tried first, "9000ms" would
// leave "9000m" and be refused.
INSTANTIATE_TEST_SUITE_P(Suffixes, ParseTime,
                         testing::Values(TimeCase{"9s", 9 * kSecond}, TimeCase{"9.5s", 9500000},
                                         TimeCase{"10.123456s", 10123456},
                                         TimeCase{"9000ms", 9 * kSecond},
                                         TimeCase{"9000.5ms", 9000500}, TimeCase{"0.001ms", 1},
                                         TimeCase{"0ms", 0}));

// The first field may pass 59, so 90:00 is 5400 seconds and 100:00:00 is 360000. A later field may
// drop its leading zero: 1:5 equals 1:05.
INSTANTIATE_TEST_SUITE_P(
    ClockFields, ParseTime,
    testing::Values(TimeCase{"1:05", 65 * kSecond}, TimeCase{"1:5", 65 * kSecond},
                    TimeCase{"0:09.5", 9500000}, TimeCase{"1:05.250", 65250000},
                    TimeCase{"90:00", 5400 * kSecond}, TimeCase{"1:02:05.5", 3725500000},
                    TimeCase{"1:2:5", 3725 * kSecond}, TimeCase{"0:00:00.001", 1000},
                    TimeCase{"0:00:01.000001", 1000001}, TimeCase{"100:00:00", 360000 * kSecond}));

// Many of these miss the rule by one step: seven decimals of a second, four of a millisecond, ten
// whole digits, a field of 60, a field of three digits, a fourth field.
INSTANTIATE_TEST_SUITE_P(
    Refused, ParseTime,
    testing::Values(
        TimeCase{"", kRefused}, TimeCase{"s", kRefused}, TimeCase{"ms", kRefused},
        TimeCase{"-5", kRefused}, TimeCase{"-5s", kRefused}, TimeCase{"9.", kRefused},
        TimeCase{"9.s", kRefused}, TimeCase{".5", kRefused}, TimeCase{"9.1234567", kRefused},
        TimeCase{"1.5555ms", kRefused}, TimeCase{"1:60", kRefused}, TimeCase{"1:60:00", kRefused},
        TimeCase{"1:005", kRefused}, TimeCase{":05", kRefused}, TimeCase{"1:05:", kRefused},
        TimeCase{"1:02:03:04", kRefused}, TimeCase{"9 s", kRefused}, TimeCase{"9sec", kRefused},
        TimeCase{"1e3", kRefused}, TimeCase{"1234567890", kRefused}, TimeCase{"9m", kRefused}));

// The split is at the first dash. "-20s" therefore has an empty start, and "9s-20s-30s" leaves
// "20s-30s" as its end, which is no time.
TEST(ParseRange, BothEndsOrOpenEnd) {
  const std::optional<TimeRange> closed = parse_range("9s-20s");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->from_us, 9 * kSecond);
  EXPECT_EQ(closed->to_us, 20 * kSecond);
  const std::optional<TimeRange> bare = parse_range("9-20.5");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->from_us, 9 * kSecond);
  EXPECT_EQ(bare->to_us, 20500000);
  const std::optional<TimeRange> open = parse_range("0:30-");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->from_us, 30 * kSecond);
  EXPECT_EQ(open->to_us, kNoEnd);
  EXPECT_FALSE(parse_range("9s").has_value());
  EXPECT_FALSE(parse_range("-20s").has_value());
  EXPECT_FALSE(parse_range("9s-20s-30s").has_value());
}

// The negative cases tell real rounding down and up from division that truncates toward zero:
// -1500 microseconds is -1.5 ms, so the start gives -2 and the end -1. Whole milliseconds must
// come back unchanged from both.
TEST(MillisecondsForTheLibrary, StartRoundsDownEndRoundsUp) {
  EXPECT_EQ(start_ms_of(10123456), 10123);
  EXPECT_EQ(end_ms_of(10123456), 10124);
  EXPECT_EQ(start_ms_of(9000000), 9000);
  EXPECT_EQ(end_ms_of(9000000), 9000);
  EXPECT_EQ(start_ms_of(-1500), -2);
  EXPECT_EQ(end_ms_of(-1500), -1);
}

TEST(ClockText, HoursMinutesSecondsMilliseconds) {
  EXPECT_EQ(clock_text(0), "0:00:00.000");
  EXPECT_EQ(clock_text(9500), "0:00:09.500");
  EXPECT_EQ(clock_text(3725500), "1:02:05.500");
  EXPECT_EQ(clock_text(-1500), "-0:00:01.500");
}

}  // namespace
