// SPDX-License-Identifier: LGPL-2.1-or-later
#include "json_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at text (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the
// bytes there are not one. Reads no further than the first byte that does
// not fit, so the NUL ends every sequence.
size_t utf8_sequence_length(const unsigned char* text) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  // The range the second byte must lie in, which rules out the overlong,
  // surrogate and too-large forms; later bytes are plain continuations.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!is_continuation(text[i])) return 0;
  }
  return length;
}

// The escaped form of the piece of text at src: the bytes to write into
// piece (at most kEscapeGrowth) and how many source bytes it stands for.
struct Piece {
  char bytes[kEscapeGrowth] = {};
  size_t length = 0;    // bytes to write; 0: the source byte is dropped
  size_t consumed = 1;  // source bytes
};

Piece escape_piece(const unsigned char* src) {
  Piece piece;
  const unsigned char byte = src[0];
  if (byte == '"' || byte == '\\') {
    piece.bytes[0] = '\\';
    piece.bytes[1] = static_cast<char>(byte);
    piece.length = 2;
  } else if (byte >= 0x01 && byte <= 0x1F) {
    piece.length = 0;  // control bytes are dropped, not escaped
  } else if (const size_t sequence = utf8_sequence_length(src); sequence > 0) {
    std::memcpy(piece.bytes, src, sequence);
    piece.length = sequence;
    piece.consumed = sequence;
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    std::memcpy(piece.bytes, "\\udc", 4);
    piece.bytes[4] = kHex[byte >> 4];
    piece.bytes[5] = kHex[byte & 0x0F];
    piece.length = kEscapeGrowth;
  }
  return piece;
}

}  // namespace

void json_escape(const char* src, char* dst, size_t capacity) {
  if (capacity == 0) return;
  const auto* text = reinterpret_cast<const unsigned char*>(src);
  size_t written = 0;
  for (size_t i = 0; text[i] != '\0';) {
    const Piece piece = escape_piece(text + i);
    // Every piece leaves room for a two-byte pair and the NUL, as a plain
    // byte always has, so a text of pairs and plain bytes is cut where it
    // always was.
    const size_t room = piece.length < 2 ? 2 : piece.length;
    if (piece.length > 0 && written + room >= capacity) break;
    std::memcpy(dst + written, piece.bytes, piece.length);
    written += piece.length;
    i += piece.consumed;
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
