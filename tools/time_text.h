// Times on the command line and in what the tool prints.
//
// A time is written one of these ways, and nothing else is accepted:
//   9000        plain digits: milliseconds
//   9000ms      milliseconds, said explicitly
//   9s, 9.5s    seconds with an "s", up to three decimals
//   1:05        m:ss      (fields after the first are two digits, below 60)
//   1:05.250    m:ss.mmm  (up to three decimals)
//   1:02:05.5   h:mm:ss.mmm
// A bare decimal such as "9.5" is refused: it could be read either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace videocut_tool {

struct TimeRange {
  int64_t from_ms = 0;
  int64_t to_ms = -1;  // -1: to the end of the input
};

// Milliseconds, or nothing when the text is not a time by the rules above.
std::optional<int64_t> parse_time(const std::string& text);

// "FROM-TO" or "FROM-" (to the end); nothing when either side is not a time.
std::optional<TimeRange> parse_range(const std::string& text);

// h:mm:ss.mmm, e.g. 0:00:09.500; negative times get a leading "-".
std::string clock_text(int64_t ms);

// A short duration for progress lines: 0:09, 1:02:05.
std::string short_clock_text(int64_t ms);

// The rule, for usage and error messages.
extern const char* const kTimeRule;

}  // namespace videocut_tool
