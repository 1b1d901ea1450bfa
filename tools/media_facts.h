/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the tool knows of an input, all of it from the library's describe:
// the file's span on the clock the tool counts on, its streams, and the
// key frames of a window. Also which inputs can be read only once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace videocut_tool {

constexpr int64_t kUnknown = -1;

struct StreamFacts {
  int index = 0;
  std::string type;   // "video", "audio", "subtitle", "data", "attachment" ...
  std::string codec;  // FFmpeg's codec name
};

struct InputFacts {
  int64_t input_start_ms = 0;  // where the file starts on the input's own clock
  int64_t start_ms = 0;        // the file's span on the chosen clock
  int64_t end_ms = kUnknown;   // kUnknown when the input does not say
  int64_t duration_ms = kUnknown;
  std::vector<StreamFacts> streams;
  std::vector<int64_t> keyframes_ms;  // the first video stream's, inside the window
  bool keyframes_complete = true;
  bool has_video = false;
};

// Which part of the file the key frames are wanted of, on the chosen clock;
// kUnknown on a side means the file's start or end. None at all: an empty
// window at the file's start, so nothing is scanned.
struct KeyframeWindow {
  int64_t from_ms = kUnknown;
  int64_t to_ms = kUnknown;
};
constexpr KeyframeWindow kNoKeyframes = {0, 0};

// The library's description of path, with times on the file's clock
// (file_clock) or the input's own; nothing with *reason set on failure.
// *reason starts with "open: " when the input could not be opened at all.
std::optional<InputFacts> describe_input(const std::string& path, bool file_clock,
                                         const KeyframeWindow& window, std::string* reason);

// Pipes, FIFOs, sockets, terminals, stdin and "pipe:"/"fd:" inputs give their
// bytes once: every read the tool adds (a description, a dry run) would take
// them from the cut.
bool can_be_read_twice(const std::string& path);

// The stream of that index, or nullptr when facts do not list it.
const StreamFacts* stream_of(const std::vector<StreamFacts>& streams, int index);

// "stream 2 (attachment ttf)", or "stream 2" when facts do not list it.
std::string stream_words(const std::vector<StreamFacts>& streams, int index);

}  // namespace videocut_tool
