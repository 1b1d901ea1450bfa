/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What every command shares: its options and arguments, usage errors, the
// two clocks (the file's, which the tool's times count on, and the input's
// own, which the library's count on), and opening an input with its facts.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media_facts.h"

namespace videocut_tool {

using json = nlohmann::ordered_json;

// Which commands take an option.
enum CommandMask : unsigned { kProbe = 1, kKeyframes = 2, kCut = 4, kAll = 7 };

// The arguments of one command: positional ones, flags and values by the
// option's long name; --range keeps every value.
struct Arguments {
  std::vector<std::string> positional;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  std::vector<std::string> ranges;

  bool has(const char* name) const { return flags.count(name) > 0 || values.count(name) > 0; }
  std::optional<std::string> value(const char* name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
};

// Reads argv after the command name; an unknown option, one the command does
// not take, or a missing value is reported in *error.
Arguments read_arguments(int argc, char** argv, unsigned command, std::string* error);

// Prints "videocut: MESSAGE (see 'videocut COMMAND --help')"; returns the
// usage exit code.
int usage_error(const std::string& message, const char* command);

bool is_help(const std::string& argument);

// True when exactly `count` positional arguments were given; else *error
// says what is missing or what is too much.
bool positional_count_is(const Arguments& arguments, size_t count, const char* what,
                         std::string* error);

// The value of a time option in microseconds; nothing when it is absent, or
// with *error set when it is not a time.
std::optional<int64_t> time_argument(const Arguments& arguments, const char* name,
                                     std::string* error);

// FFmpeg's log: errors only unless --verbose.
void quiet_ffmpeg_unless(bool verbose);

// The tool's times count from the input's start unless --input-clock; the
// library's count on the input's own timestamps. offset_ms turns one into
// the other.
struct Clock {
  int64_t offset_ms = 0;
  int64_t library_ms(int64_t tool_ms) const { return tool_ms + offset_ms; }
  int64_t tool_ms(int64_t library_ms) const { return library_ms - offset_ms; }
};

Clock clock_for(const InputFacts& facts, const Arguments& arguments);

// "0:00:00.000–0:02:00.000" on the tool's clock, or "" when the length is not known.
std::string span_text(const InputFacts& facts, const Clock& clock);

// The input opened with its facts, or nothing after printing the failure line.
std::optional<OpenedInput> open_or_report(const std::string& path);

// A member of a library text, or fallback when it is absent or of another type.
template <typename T>
T value_or(const json& object, const char* key, T fallback) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  try {
    return found->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

}  // namespace videocut_tool
