/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Escaping of outside text (paths, FFmpeg messages, failure texts) into JSON
// string values, and bounded appends into the library's fixed text buffers.
#pragma once

#include <cstddef>

// The most bytes json_escape writes for one source byte: a byte that is not
// part of valid UTF-8 becomes the six bytes \udcXX.
constexpr size_t kEscapeGrowth = 6;

// Room that always holds the escaped form of a text of length bytes, NUL
// included, so that nothing is cut.
constexpr size_t escaped_capacity(size_t length) {
  return kEscapeGrowth * length + 1;
}

// Copies src into dst (capacity bytes) as the inside of a JSON string, so
// that the result is valid JSON (and UTF-8) whatever the bytes: '"' and '\\'
// get a backslash, bytes 0x01..0x1F are dropped, whole valid UTF-8
// sequences pass unchanged, and every other byte (0x80..0xFF outside a valid
// sequence) becomes \udcXX, XX its value in lower-case hex: the surrogate
// that Python's "surrogateescape" decoding gives that byte, so
// os.fsencode(json.loads(text)) is the original bytes. A text that does not
// fit is cut between two of these pieces, never inside one. Always
// NUL-terminates.
void json_escape(const char* src, char* dst, size_t capacity);

// A fixed buffer filled by bounded formatted prints, one after the other.
// The position grows by what each print reports, as snprintf does, so a cut
// text is detectable; printing stops once the buffer is full.
class TextBuffer {
 public:
  TextBuffer(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    buffer_[0] = '\0';
  }
  void append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  size_t position() const { return position_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t position_ = 0;
};
