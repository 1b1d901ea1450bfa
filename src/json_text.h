/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Escaping of outside text (paths, FFmpeg messages, failure texts) into JSON
// string values, and bounded appends into the library's fixed text buffers.
#pragma once

#include <cstddef>

// Copies src into dst (capacity bytes) so that it cannot break the JSON around
// it: '"' and '\\' get a backslash, bytes 0x01..0x1F are dropped, all others
// pass unchanged. Always NUL-terminates; never splits an escape pair.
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
