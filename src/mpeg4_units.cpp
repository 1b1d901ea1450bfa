// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mpeg4_units.h"

namespace mpeg4 {
namespace {

constexpr uint8_t kFirstVol = 0x20;  // VOL start codes: 0x20 to 0x2f
constexpr uint8_t kLastVol = 0x2f;
constexpr uint8_t kVop = 0xb6;
constexpr int kExtendedAspect = 15;
constexpr int kRectangular = 0;
constexpr int kStaticSprite = 1;
constexpr int kGmcSprite = 2;

// The raster position of each coefficient in zigzag order, the order in
// which a VOL header lists its matrices.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Where the start code 00 00 01 first..last begins, or size when absent.
size_t find_start_code(const uint8_t* data, size_t size, uint8_t first, uint8_t last) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] >= first &&
        data[i + 3] <= last) {
      return i;
    }
  }
  return size;
}

// Reads bits most significant first; past the end it reads zeros and says
// so in overrun.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      const size_t byte = at_ / 8;
      if (byte >= size_) {
        overrun = true;
        value <<= 1;
        continue;
      }
      value = (value << 1) | ((data_[byte] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return value;
  }
  bool bit() { return bits(1) != 0; }

  bool overrun = false;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

int bits_for(int resolution) {
  int count = 1;
  while ((1 << count) < resolution) ++count;
  return count;
}

// A loaded matrix: up to 64 values in zigzag order, a 0 ending it early and
// the last value repeated to the end.
QuantMatrix read_matrix(BitReader& in) {
  QuantMatrix matrix{};
  int last = 0;
  int i = 0;
  for (; i < 64; ++i) {
    const int value = static_cast<int>(in.bits(8));
    if (value == 0) break;
    last = value;
    matrix[kZigzag[i]] = static_cast<uint16_t>(value);
  }
  for (; i < 64; ++i) matrix[kZigzag[i]] = static_cast<uint16_t>(last);
  return matrix;
}

void skip_vbv_parameters(BitReader& in) {
  in.bits(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
}

}  // namespace

bool holds_vol(const uint8_t* data, size_t size) {
  return find_start_code(data, size, kFirstVol, kLastVol) < size;
}

bool holds_intra_vop(const uint8_t* data, size_t size) {
  const size_t at = find_start_code(data, size, kVop, kVop);
  return at + 4 < size && (data[at + 4] >> 6) == 0;
}

std::optional<VolFacts> read_vol(const uint8_t* data, size_t size) {
  const size_t at = find_start_code(data, size, kFirstVol, kLastVol);
  if (at >= size) return std::nullopt;
  BitReader in(data + at + 4, size - at - 4);
  in.bits(1 + 8);  // random access, object type
  int version = 1;
  if (in.bit()) {
    version = static_cast<int>(in.bits(4));
    in.bits(3);  // priority
  }
  if (in.bits(4) == kExtendedAspect) in.bits(8 + 8);
  if (in.bit()) {    // control parameters
    in.bits(2 + 1);  // chroma format, low delay
    if (in.bit()) skip_vbv_parameters(in);
  }
  if (in.bits(2) != kRectangular) return std::nullopt;
  in.bits(1);  // marker
  VolFacts facts;
  facts.time_resolution = static_cast<int>(in.bits(16));
  in.bits(1);                                              // marker
  if (in.bit()) in.bits(bits_for(facts.time_resolution));  // fixed increment
  in.bits(1 + 13 + 1 + 13 + 1);                            // size and markers
  facts.interlaced = in.bit();
  in.bits(1);  // no OBMC
  const uint32_t sprite = in.bits(version == 1 ? 1 : 2);
  if (sprite == kStaticSprite) in.bits(4 * (13 + 1));
  if (sprite == kStaticSprite || sprite == kGmcSprite) {
    in.bits(6 + 2 + 1 + (sprite == kStaticSprite ? 1 : 0));
  }
  if (in.bit()) in.bits(4 + 4);  // not 8-bit: precision, bits per pixel
  facts.mpeg_quant = in.bit();
  if (facts.mpeg_quant) {
    if (in.bit()) facts.intra_matrix = read_matrix(in);
    if (in.bit()) facts.inter_matrix = read_matrix(in);
  }
  if (in.overrun || facts.time_resolution == 0) return std::nullopt;
  return facts;
}

}  // namespace mpeg4
