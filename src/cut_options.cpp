// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cut_options.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "stream_choice.h"
#include "videocut.h"

namespace {

using nlohmann::json;

// Turns the JSON option text of a cut or of a description into a CutOptions or DescribeOptions, or
// into a message saying what is wrong with it. Both entry points share parse_options, which has
// read_object make one JSON object of the text and hands every key to a dispatcher, read_cut_key
// or read_describe_key. The readers below those store one value each and return false through
// fail, which fills the error text; the first failure ends the parse. Rules that tie two keys
// together are checked in the entry points, once all keys are read.
bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// The object the text holds, or a reason it holds none.
bool read_object(const char* text, json* object, std::string* error) {
  // No text becomes an empty object, so the key loop runs zero times and the defaults stand.
  if (text == nullptr || text[0] == '\0') {
    *object = json::object();
    return true;
  }
  // Checked before parsing, so an oversized text costs no parse; a text of exactly the limit
  // passes.
  if (std::strlen(text) > VIDEOCUT_MAX_OPTIONS_LENGTH) {
    return fail(error,
                "options longer than " + std::to_string(VIDEOCUT_MAX_OPTIONS_LENGTH) + " bytes");
  }
  *object = json::parse(text, nullptr, false);
  // With exceptions turned off in the parse call, a syntax error comes back as a discarded value,
  // which has to be tested before the value is used.
  if (object->is_discarded()) return fail(error, "options are not JSON");
  if (!object->is_object()) return fail(error, "options are not a JSON object");
  return true;
}

// Takes the clock field rather than an options struct because both dispatchers use it. A value
// that is not a string equals neither name and so ends in the error, printed as JSON.
bool read_clock(const json& value, TimeClock* clock, std::string* error) {
  if (value == "input") {
    *clock = TimeClock::kInput;
  } else if (value == "file") {
    *clock = TimeClock::kFile;
  } else {
    return fail(error, "\"clock\" is \"input\" or \"file\", not " + value.dump());
  }
  return true;
}

bool read_streams(const json& value, CutOptions* options, std::string* error) {
  if (value == "default") {
    options->streams = StreamChoice::kDefault;
    return true;
  }
  if (value == "all") {
    options->streams = StreamChoice::kAll;
    return true;
  }
  // Another string, a number or an empty list all end here.
  if (!value.is_array() || value.empty()) {
    return fail(error,
                "\"streams\" is \"default\", \"all\" or a list of specifiers, not " + value.dump());
  }
  options->streams = StreamChoice::kSpecifiers;
  for (const json& item : value) {
    // Specifiers are checked here but kept as text, in the order given and with repeats.
    if (!item.is_string() || !parse_stream_specifier(item.get<std::string>())) {
      return fail(error, "not a stream specifier: " + item.dump());
    }
    options->specifiers.push_back(item.get<std::string>());
  }
  return true;
}

// A time of a range: a whole number of milliseconds, or for an end -1 or
// null (to the end).
bool read_range_time(const json& value, bool is_end, int64_t* time_ms) {
  // Null stands for "to the end" only as an end; as a start it fails the integer test below.
  if (is_end && value.is_null()) {
    *time_ms = -1;
    return true;
  }
  // The parser holds non-negative integers as unsigned, and one above INT64_MAX would turn
  // negative in the conversion: 18446744073709551615 would become -1 and pass as an open end.
  // Fractions, and floats such as 1000.0, are refused too.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)) {
    return false;
  }
  *time_ms = value.get<int64_t>();
  // A start must be 0 or more, while an end may also be -1. The time is already stored when this
  // fails, so the caller must discard it.
  return is_end ? *time_ms >= -1 : *time_ms >= 0;
}

// [start, end] or {"start_ms":..,"end_ms":..,"title":".."}.
bool read_range(const json& value, TimeRange* range) {
  if (value.is_array()) {
    // The short form needs both times: [5000, null] runs to the end, [5000] is refused.
    return value.size() == 2 && read_range_time(value[0], false, &range->start_ms) &&
           read_range_time(value[1], true, &range->end_ms);
  }
  // Only the start is required; without "end_ms" the range keeps its default end of -1 and runs to
  // the end.
  if (!value.is_object() || !value.contains("start_ms")) return false;
  for (const auto& [key, item] : value.items()) {
    if (key == "start_ms") {
      if (!read_range_time(item, false, &range->start_ms)) return false;
    } else if (key == "end_ms") {
      if (!read_range_time(item, true, &range->end_ms)) return false;
    } else if (key == "title" && item.is_string()) {
      range->title = item.get<std::string>();
    } else {
      // Reached by an unknown key and by a title that is not a string.
      return false;
    }
  }
  return true;
}

// Ranges in order, each with an end after its start, none reaching into the
// next; only the last may run to the end.
bool check_ranges(const std::vector<TimeRange>& ranges, std::string* error) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TimeRange& range = ranges[i];
    const std::string name = "range " + std::to_string(i + 1);
    const bool last = i + 1 == ranges.size();
    // Must come before the overlap test, where an end of -1 would never lie after the next start.
    if (range.end_ms < 0 && !last)
      return fail(error, name + " runs to the end but is not the last");
    if (range.end_ms >= 0 && range.end_ms <= range.start_ms) {
      return fail(error, name + " is empty or reversed: its end is not after its start");
    }
    // Touching ranges pass: 0-1000 then 1000-2000 is fine, while 0-1000 then 900-2000 is refused.
    // Comparing neighbours is enough, because each end lies after its own start and so the times
    // only grow along the list.
    if (!last && ranges[i + 1].start_ms < range.end_ms) {
      return fail(error, "range " + std::to_string(i + 2) + " starts before range " +
                             std::to_string(i + 1) +
                             " ends: ranges are in order and do not overlap");
    }
  }
  return true;
}

bool read_ranges(const json& value, CutOptions* options, std::string* error) {
  if (!value.is_array() || value.empty()) {
    return fail(error, "\"ranges\" is a list of [start_ms, end_ms] or {\"start_ms\":..} ranges");
  }
  if (value.size() > kMaxRanges) {
    return fail(error, "\"ranges\" holds at most " + std::to_string(kMaxRanges) + " ranges");
  }
  for (const json& item : value) {
    TimeRange range;
    if (!read_range(item, &range)) return fail(error, "not a range: " + item.dump());
    options->ranges.push_back(std::move(range));
  }
  // Order and overlap need the whole list, so they are checked after the last range is stored.
  return check_ranges(options->ranges, error);
}

bool read_chapters(const json& value, CutOptions* options, std::string* error) {
  if (value == "keep") {
    options->chapters = ChapterChoice::kKept;
  } else if (value == "ranges") {
    options->chapters = ChapterChoice::kRanges;
  } else {
    return fail(error, "\"chapters\" is \"keep\" or \"ranges\", not " + value.dump());
  }
  return true;
}

bool read_start(const json& value, CutOptions* options, std::string* error) {
  if (value == "keyframe") {
    options->start = StartChoice::kKeyframe;
  } else if (value == "exact") {
    options->start = StartChoice::kExact;
  } else {
    return fail(error, "\"start\" is \"keyframe\" or \"exact\", not " + value.dump());
  }
  return true;
}

bool read_exact(const json& value, CutOptions* options, std::string* error) {
  if (value == "auto") {
    options->exact = ExactChoice::kAuto;
  } else if (value == "hide") {
    options->exact = ExactChoice::kHide;
  } else if (value == "encode") {
    options->exact = ExactChoice::kEncode;
  } else {
    return fail(error, "\"exact\" is \"auto\", \"hide\" or \"encode\", not " + value.dump());
  }
  // "auto" is also the default, so the value alone cannot tell whether the key was named;
  // parse_cut_options needs to know.
  options->exact_given = true;
  return true;
}

bool read_cut_key(const std::string& key, const json& value, CutOptions* options,
                  std::string* error) {
  if (key == "ranges") return read_ranges(value, options, error);
  if (key == "chapters") return read_chapters(value, options, error);
  if (key == "subtitles") {
    if (value == "copy") {
      options->subtitles = SubtitleChoice::kCopy;
    } else if (value == "convert") {
      options->subtitles = SubtitleChoice::kConvert;
    } else {
      return fail(error, "\"subtitles\" is \"copy\" or \"convert\", not " + value.dump());
    }
    return true;
  }
  if (key == "clock") return read_clock(value, &options->clock, error);
  if (key == "dry_run") {
    // Strict on type: 0, 1 and "true" are refused.
    if (!value.is_boolean()) return fail(error, "\"dry_run\" is true or false");
    options->dry_run = value.get<bool>();
    return true;
  }
  if (key == "streams") return read_streams(value, options, error);
  if (key == "start") return read_start(value, options, error);
  if (key == "exact") return read_exact(value, options, error);
  // An unknown key is an error rather than ignored, so a misspelt option cannot silently leave its
  // default in force.
  return fail(error, "unknown option \"" + key + "\"");
}

bool read_time(const json& value, const char* key, int64_t* time_ms, std::string* error) {
  if (!value.is_number_integer()) {
    return fail(error, std::string("\"") + key + "\" is a whole number of milliseconds");
  }
  *time_ms = value.get<int64_t>();
  return true;
}

bool read_describe_key(const std::string& key, const json& value, DescribeOptions* options,
                       std::string* error) {
  if (key == "clock") return read_clock(value, &options->clock, error);
  if (key == "from_ms") return read_time(value, "from_ms", &options->from_ms, error);
  if (key == "to_ms") return read_time(value, "to_ms", &options->to_ms, error);
  return fail(error, "unknown option \"" + key + "\"");
}

// On failure the options keep whatever was stored before the bad key, so they are not to be used
// after false.
template <typename Options, typename ReadKey>
bool parse_options(const char* text, Options* options, std::string* error, ReadKey read_key) {
  try {
    json object;
    if (!read_object(text, &object, error)) return false;
    // The library's default object is sorted by key, so keys arrive alphabetically, not as
    // written, and a repeated key appears once.
    for (const auto& [key, value] : object.items()) {
      if (!read_key(key, value, options, error)) return false;
    }
    return true;
  } catch (...) {  // allocation failure, or a number out of range
    return fail(error, "options cannot be read");
  }
}

}  // namespace

bool parse_cut_options(const char* text, CutOptions* options, std::string* error) {
  // Set before the text is looked at, so it holds for a null text and after a failed parse as
  // well.
  options->given = true;
  if (!parse_options(text, options, error, read_cut_key)) return false;
  // These checks wait for the full parse: "chapters" is read before "ranges", and "exact" before
  // "start".
  if (options->chapters == ChapterChoice::kRanges && options->ranges.empty()) {
    return fail(error, "\"chapters\":\"ranges\" needs \"ranges\"");
  }
  if (options->exact_given && options->start != StartChoice::kExact) {
    return fail(error, "\"exact\" needs \"start\":\"exact\"");
  }
  // Any "ranges" list counts as a join here, even one with a single range.
  if (options->start == StartChoice::kExact && !options->ranges.empty()) {
    return fail(error, "\"start\":\"exact\" cuts one range; a join's ranges start at key frames");
  }
  return true;
}

bool parse_describe_options(const char* text, DescribeOptions* options, std::string* error) {
  if (!parse_options(text, options, error, read_describe_key)) return false;
  // A missing bound keeps its extreme default, so giving just one always passes; equal bounds pass
  // too.
  if (options->from_ms > options->to_ms) return fail(error, "\"from_ms\" is after \"to_ms\"");
  return true;
}

// Returns a string literal, which the caller must not free; the same goes for clock_name.
const char* start_choice_name(StartChoice start) {
  return start == StartChoice::kExact ? "exact" : "keyframe";
}

const char* clock_name(TimeClock clock) {
  return clock == TimeClock::kFile ? "file" : "input";
}
