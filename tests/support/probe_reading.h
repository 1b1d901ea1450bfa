// An independent reading of a media file with ffprobe, turned into the text
// the probe should give for it, and a JSON checker for any text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Milliseconds in ffprobe's "S.UUUUUU" seconds text, truncated toward zero;
// 0 for "N/A" or an empty text.
int64_t seconds_text_to_ms(const std::string& seconds);

// ticks * num / den seconds in milliseconds, rounded to nearest with halves
// away from zero, in integer arithmetic.
int64_t ticks_to_ms(int64_t ticks, int64_t num, int64_t den);

// The key packets' pts of the given stream (an ffprobe stream selector such
// as "v:0" or "1") in milliseconds, in file order, all of them.
std::vector<int64_t> ffprobe_keyframes_ms(const std::string& path, const std::string& stream);

// The whole probe text for path, from ffprobe's reading of the format, the
// streams and the first video stream's key packets (at most 512 listed).
std::string expected_probe_text(const std::string& path);

// "" when text is one JSON object to python3's json module, else its reason.
std::string json_object_error(const std::string& text);

}  // namespace testing_support
