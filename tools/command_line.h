/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What every command shares: its options and arguments, usage errors, the
// clock (the file's, unless --input-clock), the choice of streams and
// FFmpeg's log level.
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
enum CommandMask : unsigned {
  kProbe = 1,
  kKeyframes = 2,
  kCut = 4,
  kBatch = 8,
  kVersion = 16,
  kAll = 31
};

// The arguments of one command: positional ones, flags and values by the
// option's long name; --range and -map keep every value.
struct Arguments {
  std::vector<std::string> positional;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  std::vector<std::string> ranges;
  std::vector<std::string> maps;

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

// FFmpeg's log level from -loglevel (ffmpeg's names or a number) or
// --verbose; errors only by default. Nothing with *error set for a name
// that is not a level.
std::optional<int> log_level_of(const Arguments& arguments, std::string* error);

// The tool's times count from the file's start, as players show it, unless
// --input-clock: then on the input's own timestamps.
bool file_clock(const Arguments& arguments);

// The streams a cut keeps: "all" (what ffmpeg -map 0 -c copy keeps) unless
// --streams or -map choose; a leading "0:" of a -map specifier is the
// only input's and is dropped. Nothing with *error for an empty choice.
std::optional<json> stream_choice(const Arguments& arguments, std::string* error);

// "0:00:00.000–0:02:00.000", or "" when the end is not known.
std::string span_text(const InputFacts& facts);

// "cannot open input PATH: No such file or directory" for a describe's or a
// session's failure.
std::string input_failure_words(const std::string& path, const std::string& reason);

// The input's facts, or nothing after printing the failure line.
std::optional<InputFacts> describe_or_report(const std::string& path, bool on_file_clock,
                                             const KeyframeWindow& window);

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
