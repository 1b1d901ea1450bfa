// SPDX-License-Identifier: LGPL-2.1-or-later
#include "time_text.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace videocut_tool {

const char* const kTimeRule =
    "a time is seconds (65, 9.5, 10.123456, 9s), milliseconds (9000ms) or [[h:]m:]s[.frac] "
    "such as 1:05.250";

namespace {

// Enough for about 31 years in seconds, far from overflowing microseconds.
constexpr size_t kMaxWholeDigits = 9;
// Both decimal limits stop at one microsecond, the unit times are kept in, so no accepted digit is
// ever lost.
constexpr size_t kMaxSecondDecimals = 6;
constexpr size_t kMaxMillisecondDecimals = 3;
constexpr int64_t kUsPerSecond = 1000 * 1000;
constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kUsPerMinute = kSecondsPerMinute * kUsPerSecond;
constexpr int64_t kUsPerHour = 60 * kUsPerMinute;
constexpr int64_t kMsPerMinute = kSecondsPerMinute * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;

// The length limit also protects the callers: std::stoll and std::stoi throw on empty or oversized
// text, so they are called only on fields that passed here. Signs and spaces fail as non-digits.
bool all_digits(const std::string& text, size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "12" or "12.5" in units of unit_us, with at most `decimals` decimals.
std::optional<int64_t> number_in(const std::string& text, int64_t unit_us, size_t decimals) {
  // Without a dot, find gives npos and substr then takes the whole text.
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  if (!all_digits(whole, kMaxWholeDigits)) return std::nullopt;
  int64_t us = std::stoll(whole) * unit_us;
  if (dot == std::string::npos) return us;
  const std::string fraction = text.substr(dot + 1);
  if (!all_digits(fraction, decimals)) return std::nullopt;
  // Each digit is worth a tenth of the one before. For "9.25" in seconds, scale starts at 100000,
  // adding 2 * 100000 and then 5 * 10000 to 9000000, which makes 9250000.
  int64_t scale = unit_us / 10;
  for (char c : fraction) {
    us += (c - '0') * scale;
    scale /= 10;
  }
  return us;
}

// Empty parts are kept, so "1:05:" gives three fields, the last one empty, and clock_time refuses
// it instead of reading 1:05.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t at = text.find(separator); at != std::string::npos;
       at = text.find(separator, begin)) {
    parts.push_back(text.substr(begin, at - begin));
    begin = at + 1;
  }
  parts.push_back(text.substr(begin));
  return parts;
}

// One or two digits below 60: the minutes or seconds after the first field.
bool is_sixtieth(const std::string& text) {
  return all_digits(text, 2) && std::stoi(text) < kSecondsPerMinute;
}

// [h:]m:s[.frac]
std::optional<int64_t> clock_time(const std::string& text) {
  const std::vector<std::string> fields = split(text, ':');
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  const std::string& seconds_field = fields.back();
  // Only the digits before the dot are held below 60 here; number_in checks the fraction
  // afterwards.
  if (!is_sixtieth(seconds_field.substr(0, seconds_field.find('.')))) return std::nullopt;
  const std::optional<int64_t> seconds_us =
      number_in(seconds_field, kUsPerSecond, kMaxSecondDecimals);
  // The first field has no limit of 60, only nine digits. Even 999999999 hours is about 3.6e18
  // microseconds, which still fits in int64_t.
  if (!seconds_us || !all_digits(fields[0], kMaxWholeDigits)) return std::nullopt;
  if (fields.size() == 2) return *seconds_us + std::stoll(fields[0]) * kUsPerMinute;
  if (!is_sixtieth(fields[1])) return std::nullopt;
  return *seconds_us + std::stoll(fields[1]) * kUsPerMinute + std::stoll(fields[0]) * kUsPerHour;
}

}  // namespace

std::optional<int64_t> parse_time(const std::string& text) {
  // A colon decides first, so clock times take no suffix: "1:05s" fails because "05s" is not all
  // digits.
  if (text.find(':') != std::string::npos) return clock_time(text);
  // Must come before the test for "s", which "ms" also ends with.
  if (ends_with(text, "ms")) {
    return number_in(text.substr(0, text.size() - 2), kUsPerMs, kMaxMillisecondDecimals);
  }
  if (ends_with(text, "s")) {
    return number_in(text.substr(0, text.size() - 1), kUsPerSecond, kMaxSecondDecimals);
  }
  return number_in(text, kUsPerSecond, kMaxSecondDecimals);
}

std::optional<TimeRange> parse_range(const std::string& text) {
  // No accepted time contains a dash, so the first one can only be the separator.
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::optional<int64_t> from = parse_time(text.substr(0, dash));
  if (!from) return std::nullopt;
  const std::string to_text = text.substr(dash + 1);
  // An empty end means an open range, while an unreadable one is refused below. kNoEnd cannot be
  // mistaken for a parsed end, since those are never negative.
  if (to_text.empty()) return TimeRange{*from, kNoEnd};
  const std::optional<int64_t> to = parse_time(to_text);
  if (!to) return std::nullopt;
  return TimeRange{*from, *to};
}

int64_t start_ms_of(int64_t us) {
  // Division truncates toward zero, which is already down for positive times. Negative ones need
  // the added 999: -1500 becomes -(2499 / 1000), or -2.
  return us >= 0 ? us / kUsPerMs : -((-us + kUsPerMs - 1) / kUsPerMs);
}

int64_t end_ms_of(int64_t us) {
  // The mirror of start_ms_of: here the positive side needs the added 999, so 10123456 becomes
  // 10124455 / 1000, or 10124, while truncation already rounds -1500 up to -1.
  return us >= 0 ? (us + kUsPerMs - 1) / kUsPerMs : -(-us / kUsPerMs);
}

std::string clock_text(int64_t ms) {
  const char* sign = ms < 0 ? "-" : "";
  // Negated as unsigned because the lowest int64_t has no positive counterpart, and negating it
  // signed would overflow.
  const uint64_t magnitude = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  char text[48];
  std::snprintf(text, sizeof text, "%s%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, sign,
                magnitude / kMsPerHour, magnitude / kMsPerMinute % 60,
                magnitude / kMsPerSecond % 60, magnitude % kMsPerSecond);
  return text;
}

std::string short_clock_text(int64_t ms) {
  if (ms < 0) ms = 0;
  // The milliseconds are dropped, not rounded: 9999 shows as 0:09. The hours field appears from
  // 3600 seconds on, so in the shorter form the minutes stay below 60.
  const int64_t seconds = ms / kMsPerSecond;
  char text[48];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
  }
  return text;
}

}  // namespace videocut_tool
