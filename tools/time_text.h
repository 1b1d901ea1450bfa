/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Times on the command line and in what the tool prints.
//
// A time is written one of these ways, and nothing else is accepted:
//   65, 9.5, 10.123456   a bare number: seconds, up to six decimals (as ffmpeg reads it)
//   9s, 9.5s             seconds, said explicitly
//   9000ms, 9000.5ms     milliseconds, up to three decimals
//   1:05, 1:5, 1:05.250  m:ss: minutes and seconds
//   1:02:05.5, 1:2:5     h:mm:ss
// Fields after the first have one or two digits and are below 60; the last
// field may carry up to six decimals. Times are kept in microseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace videocut_tool {

constexpr int64_t kUsPerMs = 1000;
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNoEnd = -1;  // a range without an end runs to the end of the input

struct TimeRange {
  int64_t from_us = 0;
  int64_t to_us = kNoEnd;
};

// Microseconds, or nothing when the text is not a time by the rules above.
std::optional<int64_t> parse_time(const std::string& text);

// "FROM-TO" or "FROM-" (to the end); nothing when either side is not a time.
std::optional<TimeRange> parse_range(const std::string& text);

// Whole milliseconds for the library: a start rounds down, so the key frame
// chosen is never after the time asked for; an end rounds up, so nothing
// before it is left out.
int64_t start_ms_of(int64_t us);
int64_t end_ms_of(int64_t us);

// h:mm:ss.mmm, e.g. 0:00:09.500; negative times get a leading "-".
std::string clock_text(int64_t ms);

// A short duration for progress lines: 0:09, 1:02:05.
std::string short_clock_text(int64_t ms);

// The rule, for usage and error messages.
extern const char* const kTimeRule;

}  // namespace videocut_tool
