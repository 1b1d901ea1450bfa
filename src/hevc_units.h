/* SPDX-License-Identifier: LGPL-2.1-or-later */
// HEVC NAL units as bytes: their types and the parameter sets of the HEVC
// decoder configuration record (hvcC, Matroska's CodecPrivate). The units
// split as H.264's do (h264_units.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "h264_units.h"

namespace hevc {

constexpr int kNalBlaFirst = 16;
constexpr int kNalBlaNoLeading = 18;  // BLA_N_LP: a BLA picture without leading pictures
constexpr int kNalIdrLast = 20;       // BLA (16-18) and IDR (19, 20) pictures
constexpr int kNalCra = 21;
constexpr int kNalIrapLast = 23;  // CRA (21) and two reserved IRAP types
constexpr int kNalVps = 32;
constexpr int kNalPps = 34;  // the parameter sets: VPS, SPS (33), PPS

inline int nal_type(h264::NalUnit unit) {
  return unit.size > 0 ? (unit.data[0] >> 1) & 0x3f : -1;
}

// Whether the access unit holds a BLA or IDR picture: nothing before it is
// needed and no leading picture of it refers to anything earlier. (A CRA
// picture may have such leading pictures, so it does not count.)
bool holds_clean_entry(const uint8_t* data, size_t size, int length_size);

// Whether the access unit holds a CRA picture.
bool holds_cra(const uint8_t* data, size_t size, int length_size);

// Turns the CRA picture's NAL units into those of a BLA picture without
// leading pictures, in place: the slices are the same bits, but the decoder
// begins a new coded video sequence there, and still shows the pictures it
// holds from before (after a CRA that begins one it would drop them).
void mark_cra_as_bla(uint8_t* data, size_t size, int length_size);

// Whether the access unit holds an IRAP picture (a decoder may start there)
// before any parameter set of its own.
bool lacks_sets_for_irap(const std::vector<h264::NalUnit>& units);

struct HevcConfig {
  int length_size = 4;
  std::vector<h264::Bytes> parameter_sets;  // VPS, SPS, PPS ... as stored
};

bool is_hvcc(const uint8_t* data, size_t size);
std::optional<HevcConfig> read_hvcc(const uint8_t* data, size_t size);

// The units in the form of the stream: length-prefixed, or with start codes
// when length_size is 0.
h264::Bytes in_stream_form(const std::vector<h264::NalUnit>& units, int length_size);

}  // namespace hevc
