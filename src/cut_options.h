/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The options a host may give a session or a description, read from their
// JSON object text. A session keeps its options for the worker to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class TimeClock {
  kInput,  // the input's own timestamps
  kFile,   // counted from the file's start, as players show it
};

enum class StreamChoice {
  kDefault,     // video, audio and subtitle streams
  kAll,         // also data streams and attachments, where the output takes them
  kSpecifiers,  // the specifiers, applied in order
};

// One range of a join, on the session's clock; end_ms -1: to the end.
struct TimeRange {
  int64_t start_ms = 0;
  int64_t end_ms = -1;
  std::string title;  // the range's chapter title, when chapters are made per range
};

enum class ChapterChoice {
  kKept,    // the input's chapters, clipped to each range
  kRanges,  // one chapter per range
};

// Most ranges one join takes.
constexpr size_t kMaxRanges = 64;

enum class SubtitleChoice {
  kCopy,     // copied as they are
  kConvert,  // text subtitles the output cannot hold become its own text subtitles
};

enum class StartChoice {
  kKeyframe,  // at the key frame at or before the start
  kExact,     // at the first picture at or after the start
};

// How an exact start that falls between key frames is made.
enum class ExactChoice {
  kAuto,    // hidden in MP4/MOV, encoded elsewhere
  kHide,    // an edit list hides the pictures before the start
  kEncode,  // the pictures up to a clean entry point are encoded anew
};

struct CutOptions {
  TimeClock clock = TimeClock::kInput;
  bool dry_run = false;
  StreamChoice streams = StreamChoice::kDefault;
  std::vector<std::string> specifiers;
  std::vector<TimeRange> ranges;  // a join; empty: the start and end arguments
  ChapterChoice chapters = ChapterChoice::kKept;
  SubtitleChoice subtitles = SubtitleChoice::kCopy;
  StartChoice start = StartChoice::kKeyframe;
  ExactChoice exact = ExactChoice::kAuto;
  bool exact_given = false;  // "exact" was named, which needs "start":"exact"
  bool given = false;        // started with an options text: the result tells more
};

struct DescribeOptions {
  TimeClock clock = TimeClock::kInput;
  int64_t from_ms = INT64_MIN;  // the key-frame window, on the clock
  int64_t to_ms = INT64_MAX;
};

// False with a reason for people in *error when the text is not a JSON
// object of known keys with accepted values. A null or empty text is no
// option at all. Never throws.
bool parse_cut_options(const char* text, CutOptions* options, std::string* error);
bool parse_describe_options(const char* text, DescribeOptions* options, std::string* error);

// "keyframe" or "exact".
const char* start_choice_name(StartChoice start);
// "input" or "file".
const char* clock_name(TimeClock clock);
