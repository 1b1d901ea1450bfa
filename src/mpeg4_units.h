/* SPDX-License-Identifier: LGPL-2.1-or-later */
// MPEG-4 Part 2 headers as bytes: which start codes a packet holds, and the
// facts of a VOL header that an encoded head must share with its source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mpeg4 {

// Whether the bytes hold a VOL header.
bool holds_vol(const uint8_t* data, size_t size);

// Whether the first VOP in the bytes is an I-VOP.
bool holds_intra_vop(const uint8_t* data, size_t size);

using QuantMatrix = std::array<uint16_t, 64>;  // in raster order

// What FFmpeg's frame-threaded decoder keeps per thread from the last VOL
// header that thread read, so that a head whose header differed would be
// decoded with the wrong one: the time resolution, interlacing and the
// quantisation.
struct VolFacts {
  int time_resolution = 0;  // ticks a second
  bool interlaced = false;
  bool mpeg_quant = false;                  // MPEG quantisation rather than H.263's
  std::optional<QuantMatrix> intra_matrix;  // when the header loads its own
  std::optional<QuantMatrix> inter_matrix;
};

// The first rectangular VOL header's facts, or nothing when there is none
// or it is cut short.
std::optional<VolFacts> read_vol(const uint8_t* data, size_t size);

}  // namespace mpeg4
