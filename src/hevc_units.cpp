// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hevc_units.h"

namespace hevc {
namespace {

// hvcC: 22 bytes of profile, level and format fields (the NAL length in the
// low bits of the last), then the number of arrays.
constexpr size_t kHvccFixedSize = 22;
constexpr size_t kLengthSizeByte = 21;

}  // namespace

bool holds_clean_entry(const uint8_t* data, size_t size, int length_size) {
  for (const h264::NalUnit& unit : h264::units_of(data, size, length_size)) {
    const int type = hevc::nal_type(unit);
    if (type >= kNalBlaFirst && type <= kNalIdrLast) return true;
  }
  return false;
}

bool holds_cra(const uint8_t* data, size_t size, int length_size) {
  for (const h264::NalUnit& unit : h264::units_of(data, size, length_size)) {
    if (hevc::nal_type(unit) == kNalCra) return true;
  }
  return false;
}

bool lacks_sets_for_irap(const std::vector<h264::NalUnit>& units) {
  for (const h264::NalUnit& unit : units) {
    const int type = hevc::nal_type(unit);
    if (type >= kNalVps && type <= kNalPps) return false;
    if (type >= kNalBlaFirst && type <= kNalIrapLast) return true;
  }
  return false;
}

void mark_cra_as_bla(uint8_t* data, size_t size, int length_size) {
  // The type is the six bits after the forbidden bit of the header's first
  // byte; neither value can make a start code.
  constexpr uint8_t kKeptBits = 0x81;
  for (const h264::NalUnit& unit : h264::units_of(data, size, length_size)) {
    if (hevc::nal_type(unit) != kNalCra) continue;
    uint8_t* header = data + (unit.data - data);
    *header = static_cast<uint8_t>((*header & kKeptBits) | (kNalBlaNoLeading << 1));
  }
}

bool is_hvcc(const uint8_t* data, size_t size) {
  return size > kHvccFixedSize && data[0] == 1;
}

std::optional<HevcConfig> read_hvcc(const uint8_t* data, size_t size) {
  if (!is_hvcc(data, size)) return std::nullopt;
  HevcConfig config;
  config.length_size = (data[kLengthSizeByte] & 3) + 1;
  size_t at = kHvccFixedSize;
  const int arrays = data[at++];
  for (int a = 0; a < arrays; ++a) {
    if (at + 3 > size) return std::nullopt;
    const int count = (data[at + 1] << 8) | data[at + 2];
    at += 3;
    for (int n = 0; n < count; ++n) {
      if (at + 2 > size) return std::nullopt;
      const size_t length = (size_t{data[at]} << 8) | data[at + 1];
      at += 2;
      if (at + length > size) return std::nullopt;
      config.parameter_sets.emplace_back(data + at, data + at + length);
      at += length;
    }
  }
  return config;
}

h264::Bytes in_stream_form(const std::vector<h264::NalUnit>& units, int length_size) {
  if (length_size == 0) return h264::with_start_codes(units);
  h264::Bytes out;
  for (const h264::NalUnit& unit : units) {
    for (int b = length_size - 1; b >= 0; --b) {
      out.push_back(static_cast<uint8_t>(unit.size >> (8 * b)));
    }
    out.insert(out.end(), unit.data, unit.data + unit.size);
  }
  return out;
}

}  // namespace hevc
