/* SPDX-License-Identifier: LGPL-2.1-or-later */
// H.264 NAL units as bytes: splitting access units in both of their forms
// (start codes, or length prefixes as MP4 and Matroska store them), the
// AVC configuration record (avcC, Matroska's CodecPrivate) and the ids of
// parameter sets. Plain functions over byte ranges; no FFmpeg object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace h264 {

using Bytes = std::vector<uint8_t>;

constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kMaxSpsId = 31;

struct NalUnit {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

inline int nal_type(NalUnit unit) {
  return unit.size > 0 ? unit.data[0] & 0x1f : -1;
}

// The units of a start-code stream (00 00 01 or 00 00 00 01 before each).
std::vector<NalUnit> annexb_units(const uint8_t* data, size_t size);
// The units of a length-prefixed access unit; stops at a length that runs
// past the end.
std::vector<NalUnit> length_prefixed_units(const uint8_t* data, size_t size, int length_size);
// The units of data in its form: length_size 0 means start codes.
std::vector<NalUnit> units_of(const uint8_t* data, size_t size, int length_size);

// Whether the access unit holds an IDR picture: a point from which the
// decoder needs nothing earlier and shows nothing earlier.
bool holds_idr(const uint8_t* data, size_t size, int length_size);

// The units as a length-prefixed access unit, leaving out parameter sets
// (which the configuration record carries).
Bytes length_prefixed_without_parameter_sets(const std::vector<NalUnit>& units, int length_size);
// The units with start codes.
Bytes with_start_codes(const std::vector<NalUnit>& units);

// seq_parameter_set_id of an SPS or pic_parameter_set_id of a PPS; -1 when
// the unit is neither or too short.
int parameter_set_id(NalUnit unit);

// The AVC decoder configuration record.
struct AvcConfig {
  uint8_t profile = 0;
  uint8_t compatibility = 0;
  uint8_t level = 0;
  int length_size = 4;
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
  Bytes trailer;  // the High profiles' chroma and bit-depth fields, as read
};

bool is_avcc(const uint8_t* data, size_t size);
std::optional<AvcConfig> read_avcc(const uint8_t* data, size_t size);
Bytes write_avcc(const AvcConfig& config);

// The smallest parameter-set id that no SPS or PPS of the units uses; -1
// when all are taken.
int free_parameter_set_id(const std::vector<NalUnit>& units);

// Adds the parameter sets among units to config, each list kept in
// ascending id order as decoders look them up.
void add_parameter_sets(AvcConfig* config, const std::vector<NalUnit>& units);

}  // namespace h264
