#include "time_text.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace videocut_tool {

const char* const kTimeRule =
    "a time is 9000 (milliseconds), 9000ms, 9.5s (seconds), or [h:]mm:ss[.mmm] such as 1:05.250";

namespace {

// Enough for about 31 years in milliseconds, far from overflowing.
constexpr size_t kMaxDigits = 12;
constexpr int kMaxFractionDigits = 3;
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kMsPerMinute = kSecondsPerMinute * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;

bool all_digits(const std::string& text) {
  if (text.empty() || text.size() > kMaxDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "12" or "12.5": whole seconds and up to three decimals, as milliseconds.
std::optional<int64_t> seconds_with_fraction(const std::string& text) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  if (!all_digits(whole)) return std::nullopt;
  int64_t ms = std::stoll(whole) * kMsPerSecond;
  if (dot == std::string::npos) return ms;
  const std::string fraction = text.substr(dot + 1);
  if (fraction.empty() || fraction.size() > kMaxFractionDigits || !all_digits(fraction))
    return std::nullopt;
  int64_t scale = 100;
  for (char c : fraction) {
    ms += (c - '0') * scale;
    scale /= 10;
  }
  return ms;
}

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

bool is_two_digit_sixtieth(const std::string& text) {
  return text.size() == 2 && all_digits(text) && std::stoi(text) < kSecondsPerMinute;
}

// [h:]mm:ss[.mmm]
std::optional<int64_t> clock_time(const std::string& text) {
  const std::vector<std::string> fields = split(text, ':');
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  const std::string& seconds_field = fields.back();
  if (!is_two_digit_sixtieth(seconds_field.substr(0, seconds_field.find('.')))) return std::nullopt;
  const std::optional<int64_t> seconds_ms = seconds_with_fraction(seconds_field);
  if (!seconds_ms || !all_digits(fields[0])) return std::nullopt;
  int64_t ms = *seconds_ms;
  if (fields.size() == 2) return ms + std::stoll(fields[0]) * kMsPerMinute;
  if (!is_two_digit_sixtieth(fields[1])) return std::nullopt;
  return ms + std::stoll(fields[1]) * kMsPerMinute + std::stoll(fields[0]) * kMsPerHour;
}

}  // namespace

std::optional<int64_t> parse_time(const std::string& text) {
  if (text.find(':') != std::string::npos) return clock_time(text);
  if (ends_with(text, "ms")) {
    const std::string number = text.substr(0, text.size() - 2);
    return all_digits(number) ? std::optional<int64_t>(std::stoll(number)) : std::nullopt;
  }
  if (ends_with(text, "s")) return seconds_with_fraction(text.substr(0, text.size() - 1));
  return all_digits(text) ? std::optional<int64_t>(std::stoll(text)) : std::nullopt;
}

std::optional<TimeRange> parse_range(const std::string& text) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::optional<int64_t> from = parse_time(text.substr(0, dash));
  if (!from) return std::nullopt;
  const std::string to_text = text.substr(dash + 1);
  if (to_text.empty()) return TimeRange{*from, -1};
  const std::optional<int64_t> to = parse_time(to_text);
  if (!to) return std::nullopt;
  return TimeRange{*from, *to};
}

std::string clock_text(int64_t ms) {
  const char* sign = ms < 0 ? "-" : "";
  const uint64_t magnitude = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  char text[48];
  std::snprintf(text, sizeof text, "%s%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, sign,
                magnitude / kMsPerHour, magnitude / kMsPerMinute % 60,
                magnitude / kMsPerSecond % 60, magnitude % kMsPerSecond);
  return text;
}

std::string short_clock_text(int64_t ms) {
  if (ms < 0) ms = 0;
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
