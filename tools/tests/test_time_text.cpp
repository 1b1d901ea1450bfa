#include <gtest/gtest.h>

#include <ostream>

#include "time_text.h"

using namespace videocut_tool;

struct TimeCase {
  const char* text;
  int64_t ms;  // -1: refused
};

void PrintTo(const TimeCase& c, std::ostream* out) {
  *out << '"' << c.text << '"';
}

class ParseTime : public testing::TestWithParam<TimeCase> {};

TEST_P(ParseTime, ReadsTheRule) {
  const TimeCase& c = GetParam();
  const std::optional<int64_t> ms = parse_time(c.text);
  if (c.ms < 0) {
    EXPECT_FALSE(ms.has_value()) << c.text << " gave " << ms.value_or(0);
  } else {
    ASSERT_TRUE(ms.has_value()) << c.text;
    EXPECT_EQ(*ms, c.ms) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTime,
    testing::Values(TimeCase{"9000", 9000}, TimeCase{"0", 0}, TimeCase{"9000ms", 9000},
                    TimeCase{"9s", 9000}, TimeCase{"9.5s", 9500}, TimeCase{"9.25s", 9250},
                    TimeCase{"9.125s", 9125}, TimeCase{"0.001s", 1}, TimeCase{"1:05", 65000},
                    TimeCase{"0:09.5", 9500}, TimeCase{"1:05.250", 65250},
                    TimeCase{"90:00", 5400000}, TimeCase{"1:02:05.5", 3725500},
                    TimeCase{"0:00:00.001", 1},
                    // Refused: ambiguous, malformed or out of range.
                    TimeCase{"9.5", -1}, TimeCase{"", -1}, TimeCase{"s", -1}, TimeCase{"ms", -1},
                    TimeCase{"-5", -1}, TimeCase{"-5s", -1}, TimeCase{"9.s", -1},
                    TimeCase{"9.1234s", -1}, TimeCase{"1.5ms", -1}, TimeCase{"1:5", -1},
                    TimeCase{"1:60", -1}, TimeCase{"1:60:00", -1}, TimeCase{"1:2:03", -1},
                    TimeCase{":05", -1}, TimeCase{"1:05:", -1}, TimeCase{"1:02:03:04", -1},
                    TimeCase{"9 s", -1}, TimeCase{"9sec", -1}, TimeCase{"1e3", -1},
                    TimeCase{"9999999999999", -1}));

TEST(ParseRange, BothEndsOrOpenEnd) {
  const std::optional<TimeRange> closed = parse_range("9s-20s");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->from_ms, 9000);
  EXPECT_EQ(closed->to_ms, 20000);
  const std::optional<TimeRange> open = parse_range("0:30-");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->from_ms, 30000);
  EXPECT_EQ(open->to_ms, -1);
  EXPECT_FALSE(parse_range("9s").has_value());
  EXPECT_FALSE(parse_range("-20s").has_value());
  EXPECT_FALSE(parse_range("9s-20s-30s").has_value());
}

TEST(ClockText, HoursMinutesSecondsMilliseconds) {
  EXPECT_EQ(clock_text(0), "0:00:00.000");
  EXPECT_EQ(clock_text(9500), "0:00:09.500");
  EXPECT_EQ(clock_text(3725500), "1:02:05.500");
  EXPECT_EQ(clock_text(-1500), "-0:00:01.500");
}
