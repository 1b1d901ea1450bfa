/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the tool reads of an input itself, through libavformat: the start
// time and span that put the library's times on the file's own clock, and
// key-frame times anywhere in a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io_guard.h"

namespace videocut_tool {

constexpr int64_t kUnknown = -1;

struct InputFacts {
  int64_t start_ms = 0;            // the input's first timestamp, on its own clock
  int64_t duration_ms = kUnknown;  // the span from start_ms to the end
  int64_t duration_us = kUnknown;  // the same, as exactly as the container says it
  bool has_video = false;
};

// An input opened for reading under the library's own rules for inputs: an
// input that stalls is given up, and a playlist or script is opened only
// when its name says what it is. Open once, then list key frames as often as
// needed: each listing seeks first.
struct OpenedInput {
  std::unique_ptr<InterruptState> interrupt;  // outlives the context below
  GuardedInput guarded;
  InputFacts facts;
  AVFormatContext* context() const { return guarded.context.get(); }
};

// Nothing when the input cannot be opened or read; *reason then holds the
// system's or libavformat's reason ("No such file or directory").
std::optional<OpenedInput> open_input(const std::string& path, std::string* reason);

// Key-frame times in milliseconds on the input's clock of its first video
// stream, from from_ms up to to_ms (kUnknown: to the end), read by seeking
// before the window and reading to its end. False with *reason on failure.
bool list_keyframes(OpenedInput& opened, int64_t from_ms, int64_t to_ms,
                    std::vector<int64_t>* times_ms, std::string* reason);

// The last key frame at or before at_ms, where a cut from at_ms begins;
// nothing when the input has no video key frame that early (*reason stays
// empty) or cannot be read (*reason says why).
std::optional<int64_t> keyframe_at_or_before(OpenedInput& opened, int64_t at_ms,
                                             std::string* reason);

}  // namespace videocut_tool
