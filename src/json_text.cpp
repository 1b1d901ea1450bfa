// SPDX-License-Identifier: LGPL-2.1-or-later
#include "json_text.h"

#include <cstdarg>
#include <cstdio>

void json_escape(const char* src, char* dst, size_t capacity) {
  if (capacity < 3) {  // too small for one escape pair and its NUL
    if (capacity > 0) dst[0] = '\0';
    return;
  }
  size_t written = 0;
  for (size_t i = 0; src[i] != '\0'; ++i) {
    if (i > 0 && written + 2 >= capacity) break;
    const unsigned char byte = static_cast<unsigned char>(src[i]);
    if (byte == '"' || byte == '\\') {
      dst[written++] = '\\';
      dst[written++] = static_cast<char>(byte);
    } else if (byte >= 0x01 && byte <= 0x1F) {
      continue;  // control bytes are dropped, not escaped
    } else {
      dst[written++] = static_cast<char>(byte);
    }
  }
  dst[written] = '\0';
}

void TextBuffer::append(const char* format, ...) {
  if (position_ + 1 >= capacity_) return;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer_ + position_, capacity_ - position_, format, args);
  va_end(args);
  if (length > 0) position_ += static_cast<size_t>(length);
}
