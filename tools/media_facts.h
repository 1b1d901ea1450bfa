// What the tool reads of an input itself, through libavformat: the start
// time and span that put the library's times on the file's own clock, and
// key-frame times anywhere in a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace videocut_tool {

constexpr int64_t kUnknown = -1;

struct InputFacts {
  int64_t start_ms = 0;            // the input's first timestamp, on its own clock
  int64_t duration_ms = kUnknown;  // the span from start_ms to the end
  bool has_video = false;
};

// Nothing when the input cannot be opened or read; *reason then holds the
// system's or libavformat's reason ("No such file or directory").
std::optional<InputFacts> read_input_facts(const std::string& path, std::string* reason);

// Key-frame times in milliseconds on the input's clock of its first video
// stream, from from_ms up to to_ms (kUnknown: to the end), read by seeking
// before the window and reading to its end. False with *reason on failure.
bool list_keyframes(const std::string& path, int64_t from_ms, int64_t to_ms,
                    std::vector<int64_t>* times_ms, std::string* reason);

// The last key frame at or before at_ms, where a cut from at_ms begins;
// nothing when the input has no video key frame that early.
std::optional<int64_t> keyframe_at_or_before(const std::string& path, int64_t at_ms,
                                             std::string* reason);

}  // namespace videocut_tool
