// SPDX-License-Identifier: LGPL-2.1-or-later
#include "h264_units.h"

#include <algorithm>

namespace h264 {
namespace {

// Turns H.264 byte ranges into lists of unit views and back, and reads, merges and rewrites the
// avcC record. The splitting functions return NalUnits that only point into the caller's buffer,
// so that buffer must outlive them, while AvcConfig holds copies of its own. Parameter-set ids
// come from a small bit reader and drive both the search for a free id and the ordered merge into
// a config. A caller picks the free id before it encodes, then adds the new sets and writes the
// record.
constexpr size_t kAvccHeaderSize = 6;

bool is_start_code(const uint8_t* data, size_t left) {
  return left >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
}

// Reads exp-Golomb codes from the start of a unit's payload, skipping the
// emulation-prevention bytes (00 00 03).
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  int bit() {
    if (bit_ == 0) {
      if (!next_byte()) return -1;
    }
    --bit_;
    return (current_ >> bit_) & 1;
  }

  // -1 when the data ends first.
  int64_t unsigned_golomb() {
    // A code is n zeros, a one, then n more bits. For 00101, zeros is 2 and value goes 1, 2, 5,
    // giving 4.
    int zeros = 0;
    for (int b = bit(); b == 0; b = bit()) {
      // At most 31 leading zeros keeps the value within 32 bits, well inside int64_t.
      if (++zeros > 31) return -1;
    }
    int64_t value = 1;
    for (int i = 0; i < zeros; ++i) {
      const int b = bit();
      if (b < 0) return -1;
      value = (value << 1) | b;
    }
    return value - 1;
  }

 private:
  bool next_byte() {
    if (position_ >= size_) return false;
    // The 3 is dropped only after two zero bytes, so 00 00 03 01 reads as 00 00 01. The zero count
    // then restarts, because the dropped byte ends the run.
    if (zeros_ >= 2 && data_[position_] == 3) {
      ++position_;
      zeros_ = 0;
      if (position_ >= size_) return false;
    }
    current_ = data_[position_++];
    zeros_ = current_ == 0 ? zeros_ + 1 : 0;
    bit_ = 8;
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  int zeros_ = 0;
  uint8_t current_ = 0;
  int bit_ = 0;
};

int id_of(const Bytes& unit) {
  return parameter_set_id({unit.data(), unit.size()});
}

// Relies on the list already ascending by id: the first set with an id not below the new one is
// either its equal, which is replaced, or the place to insert. With ids 0 and 2, a new 1 goes
// between them.
void insert_by_id(std::vector<Bytes>* sets, NalUnit unit) {
  const int id = parameter_set_id(unit);
  Bytes bytes(unit.data, unit.data + unit.size);
  auto place =
      std::find_if(sets->begin(), sets->end(), [id](const Bytes& set) { return id_of(set) >= id; });
  if (place != sets->end() && id_of(*place) == id) {
    *place = std::move(bytes);
  } else {
    sets->insert(place, std::move(bytes));
  }
}

// The size goes out as two bytes, high byte first, so a unit must be under 65536 bytes.
void append_sized(Bytes* out, const Bytes& unit) {
  out->push_back(static_cast<uint8_t>(unit.size() >> 8));
  out->push_back(static_cast<uint8_t>(unit.size()));
  out->insert(out->end(), unit.begin(), unit.end());
}

// Reads count 16-bit-sized units from data at *at.
bool read_sized(const uint8_t* data, size_t size, size_t* at, int count, std::vector<Bytes>* out) {
  for (int i = 0; i < count; ++i) {
    if (*at + 2 > size) return false;
    const size_t length = (size_t{data[*at]} << 8) | data[*at + 1];
    *at += 2;
    if (*at + length > size) return false;
    out->emplace_back(data + *at, data + *at + length);
    *at += length;
  }
  return true;
}

}  // namespace

// In 00 00 00 01 67 AA 00 00 00 01 68 the codes are found at 1 and 7; trimming moves the first
// unit's end from 7 to 6, leaving 67 AA and 68.
std::vector<NalUnit> annexb_units(const uint8_t* data, size_t size) {
  std::vector<NalUnit> units;
  size_t i = 0;
  while (i < size && !is_start_code(data + i, size - i)) ++i;
  while (i < size) {
    const size_t begin = i + 3;
    size_t end = begin;
    while (end < size && !is_start_code(data + end, size - end)) ++end;
    size_t unit_end = end;
    // A four-byte start code's leading zero, and trailing zeros, belong to
    // no unit.
    while (unit_end > begin && data[unit_end - 1] == 0) --unit_end;
    if (unit_end > begin) units.push_back({data + begin, unit_end - begin});
    i = end;
  }
  return units;
}

// length_size must be at least 1, since with 0 the loop would never advance; units_of sends 0 to
// the start-code splitter instead.
std::vector<NalUnit> length_prefixed_units(const uint8_t* data, size_t size, int length_size) {
  std::vector<NalUnit> units;
  size_t i = 0;
  while (i + length_size <= size) {
    size_t length = 0;
    for (int b = 0; b < length_size; ++b) length = (length << 8) | data[i + b];
    i += length_size;
    // Comparing with the bytes left cannot wrap, as the loop condition keeps i within size.
    if (length > size - i) break;
    if (length > 0) units.push_back({data + i, length});
    i += length;
  }
  return units;
}

std::vector<NalUnit> units_of(const uint8_t* data, size_t size, int length_size) {
  return length_size == 0 ? annexb_units(data, size)
                          : length_prefixed_units(data, size, length_size);
}

bool holds_idr(const uint8_t* data, size_t size, int length_size) {
  for (const NalUnit& unit : units_of(data, size, length_size)) {
    if (nal_type(unit) == kNalIdr) return true;
  }
  return false;
}

Bytes length_prefixed_without_parameter_sets(const std::vector<NalUnit>& units, int length_size) {
  Bytes out;
  for (const NalUnit& unit : units) {
    const int type = nal_type(unit);
    if (type == kNalSps || type == kNalPps) continue;
    // High byte first: a size of 0x1234 with length_size 4 becomes 00 00 12 34.
    for (int b = length_size - 1; b >= 0; --b) {
      out.push_back(static_cast<uint8_t>(unit.size >> (8 * b)));
    }
    out.insert(out.end(), unit.data, unit.data + unit.size);
  }
  return out;
}

Bytes with_start_codes(const std::vector<NalUnit>& units) {
  Bytes out;
  for (const NalUnit& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.data, unit.data + unit.size);
  }
  return out;
}

int parameter_set_id(NalUnit unit) {
  const int type = nal_type(unit);
  // An SPS names its id after profile, constraints and level.
  const size_t skip = type == kNalSps ? 4 : type == kNalPps ? 1 : 0;
  // The id needs at least one byte after the skipped ones.
  if (skip == 0 || unit.size <= skip) return -1;
  BitReader reader(unit.data + skip, unit.size - skip);
  const int64_t id = reader.unsigned_golomb();
  return id < 0 || id > 255 ? -1 : static_cast<int>(id);
}

bool is_avcc(const uint8_t* data, size_t size) {
  // Six fixed bytes plus the PPS count make the minimum of 7. Start-code data begins with a zero
  // byte, so the leading 1 tells the two apart.
  return size >= kAvccHeaderSize + 1 && data[0] == 1;
}

std::optional<AvcConfig> read_avcc(const uint8_t* data, size_t size) {
  if (!is_avcc(data, size)) return std::nullopt;
  AvcConfig config;
  config.profile = data[1];
  config.compatibility = data[2];
  config.level = data[3];
  // The low two bits hold the length size minus one, so 3 means 4-byte lengths.
  config.length_size = (data[4] & 3) + 1;
  size_t at = kAvccHeaderSize;
  if (!read_sized(data, size, &at, data[5] & 0x1f, &config.sps)) return std::nullopt;
  // The SPS list may use up the data, leaving no PPS count to read.
  if (at >= size) return std::nullopt;
  const int pps_count = data[at++];
  if (!read_sized(data, size, &at, pps_count, &config.pps)) return std::nullopt;
  config.trailer.assign(data + at, data + size);
  return config;
}

Bytes write_avcc(const AvcConfig& config) {
  // The OR masks set the reserved high bits: length_size 4 gives 0xff, and two SPS give 0xe2.
  Bytes out = {1,
               config.profile,
               config.compatibility,
               config.level,
               static_cast<uint8_t>(0xfc | (config.length_size - 1)),
               static_cast<uint8_t>(0xe0 | config.sps.size())};
  for (const Bytes& sps : config.sps) append_sized(&out, sps);
  out.push_back(static_cast<uint8_t>(config.pps.size()));
  for (const Bytes& pps : config.pps) append_sized(&out, pps);
  out.insert(out.end(), config.trailer.begin(), config.trailer.end());
  return out;
}

// SPS and PPS ids are pooled so that one number is free for both kinds. With SPS 0 and PPS 0 and 1
// in use, the result is 2.
int free_parameter_set_id(const std::vector<NalUnit>& units) {
  for (int id = 0; id <= kMaxSpsId; ++id) {
    const bool used = std::any_of(units.begin(), units.end(), [id](NalUnit unit) {
      const int type = nal_type(unit);
      return (type == kNalSps || type == kNalPps) && parameter_set_id(unit) == id;
    });
    if (!used) return id;
  }
  return -1;
}

// A set whose id is already in the list replaces the old one; units of other types are ignored.
void add_parameter_sets(AvcConfig* config, const std::vector<NalUnit>& units) {
  for (const NalUnit& unit : units) {
    if (nal_type(unit) == kNalSps) insert_by_id(&config->sps, unit);
    if (nal_type(unit) == kNalPps) insert_by_id(&config->pps, unit);
  }
}

}  // namespace h264
