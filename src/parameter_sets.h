/* SPDX-License-Identifier: LGPL-2.1-or-later */
// H.264 and HEVC parameter sets for an MPEG-TS output, as functions of bytes.
// MPEG-TS carries no codec header: a decoder learns the parameter sets from
// the stream itself, and the muxer's conversion from length-prefixed units
// adds them only before IDR pictures. A cut that starts at another key frame
// (a recovery point of an open group) would be undecodable until the next
// IDR, so its first key frame gets them from the codec header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace parameter_sets {

enum class Codec { kH264, kHevc };

// The codec header's form: avcC/hvcC records start with version 1, and give
// their units length-prefixed; anything else is taken as start-code
// prefixed (Annex B) units.
inline bool is_length_prefixed_header(const uint8_t* header, size_t size) {
  return size >= 7 && header[0] == 1;
}

inline bool is_parameter_set_type(Codec codec, uint8_t first_byte) {
  if (codec == Codec::kH264) {
    const int type = first_byte & 0x1f;
    return type == 7 || type == 8;  // SPS, PPS
  }
  const int type = (first_byte >> 1) & 0x3f;
  return type >= 32 && type <= 34;  // VPS, SPS, PPS
}

inline bool is_sequence_parameter_set(Codec codec, uint8_t first_byte) {
  return codec == Codec::kH264 ? (first_byte & 0x1f) == 7 : ((first_byte >> 1) & 0x3f) == 33;
}

inline size_t read_be(const uint8_t* bytes, int count) {
  size_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The unit length size of a length-prefixed header, 0 when it is malformed.
inline int unit_length_size(Codec codec, const uint8_t* header, size_t size) {
  const size_t at = codec == Codec::kH264 ? 4 : 21;
  if (size <= at) return 0;
  const int length_size = (header[at] & 3) + 1;
  return length_size == 3 ? 0 : length_size;
}

// Appends one unit to out, prefixed by its length in length_size bytes.
inline void append_unit(std::vector<uint8_t>& out, const uint8_t* unit, size_t size,
                        int length_size) {
  for (int i = length_size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  out.insert(out.end(), unit, unit + size);
}

// The parameter sets of an avcC or hvcC record as length-prefixed units;
// empty when the record is malformed.
inline std::vector<uint8_t> from_length_prefixed_header(Codec codec, const uint8_t* header,
                                                        size_t size) {
  std::vector<uint8_t> out;
  const int length_size = unit_length_size(codec, header, size);
  if (length_size == 0) return {};
  // avcC: a count of SPS then of PPS; hvcC: arrays, each a type and a count.
  size_t at = codec == Codec::kH264 ? 5 : 22;
  const int groups = codec == Codec::kH264 ? 2 : (at < size ? header[at++] : 0);
  for (int group = 0; group < groups; ++group) {
    size_t count = 0;
    if (codec == Codec::kH264) {
      if (at >= size) return {};
      count = group == 0 ? header[at] & 0x1f : header[at];
      at += 1;
    } else {
      if (at + 3 > size) return {};
      count = read_be(header + at + 1, 2);
      at += 3;
    }
    for (size_t i = 0; i < count; ++i) {
      if (at + 2 > size) return {};
      const size_t unit_size = read_be(header + at, 2);
      at += 2;
      if (unit_size == 0 || at + unit_size > size) return {};
      if (is_parameter_set_type(codec, header[at])) {
        append_unit(out, header + at, unit_size, length_size);
      }
      at += unit_size;
    }
  }
  return out;
}

// Whether a packet of length-prefixed units holds a sequence parameter set.
inline bool length_prefixed_has_sps(Codec codec, const uint8_t* data, size_t size,
                                    int length_size) {
  size_t at = 0;
  while (at + length_size < size) {
    const size_t unit_size = read_be(data + at, length_size);
    at += length_size;
    if (unit_size == 0 || unit_size > size - at) return false;
    if (is_sequence_parameter_set(codec, data[at])) return true;
    at += unit_size;
  }
  return false;
}

// Whether a packet of start-code prefixed units holds a sequence parameter
// set.
inline bool annex_b_has_sps(Codec codec, const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        is_sequence_parameter_set(codec, data[i + 3])) {
      return true;
    }
  }
  return false;
}

// What to put before a key frame packet so that it carries the parameter
// sets, in the packet's own form: nothing when it has them already or the
// header gives none.
inline std::vector<uint8_t> missing_before_keyframe(Codec codec, const uint8_t* header,
                                                    size_t header_size, const uint8_t* packet,
                                                    size_t packet_size) {
  if (header == nullptr || header_size == 0) return {};
  if (is_length_prefixed_header(header, header_size)) {
    const int length_size = unit_length_size(codec, header, header_size);
    if (length_size == 0 || length_prefixed_has_sps(codec, packet, packet_size, length_size)) {
      return {};
    }
    return from_length_prefixed_header(codec, header, header_size);
  }
  const bool starts_with_start_code = packet_size >= 4 && packet[0] == 0 && packet[1] == 0 &&
                                      (packet[2] == 1 || (packet[2] == 0 && packet[3] == 1));
  if (!starts_with_start_code || annex_b_has_sps(codec, packet, packet_size)) return {};
  return std::vector<uint8_t>(header, header + header_size);
}

}  // namespace parameter_sets
