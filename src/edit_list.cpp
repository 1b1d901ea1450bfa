// SPDX-License-Identifier: LGPL-2.1-or-later
// Shortening an MP4 or MOV track's edit list in place (see edit_list.h).

#include "edit_list.h"

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace edit_list {
namespace {

// A moov box larger than this is not read (it indexes hours of media).
constexpr int64_t kLargestMoov = int64_t{64} << 20;

uint64_t read_be(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

void write_be(uint8_t* bytes, int count, uint64_t value) {
  for (int i = count - 1; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

struct Box {
  size_t payload = 0;  // offset of its payload in the buffer
  size_t size = 0;     // of its payload
  char type[4] = {};
};

// The boxes directly inside buffer[from, from + size), in order.
std::vector<Box> children(const uint8_t* buffer, size_t from, size_t size) {
  std::vector<Box> boxes;
  size_t at = from;
  const size_t end = from + size;
  while (end - at >= 8) {
    uint64_t box_size = read_be(buffer + at, 4);
    size_t header = 8;
    if (box_size == 1) {
      if (end - at < 16) break;
      box_size = read_be(buffer + at + 8, 8);
      header = 16;
    } else if (box_size == 0) {
      box_size = end - at;
    }
    if (box_size < header || box_size > end - at) break;
    Box box;
    box.payload = at + header;
    box.size = static_cast<size_t>(box_size) - header;
    std::memcpy(box.type, buffer + at + 4, 4);
    boxes.push_back(box);
    at += static_cast<size_t>(box_size);
  }
  return boxes;
}

const Box* child(const std::vector<Box>& boxes, const char* type) {
  for (const Box& box : boxes) {
    if (std::memcmp(box.type, type, 4) == 0) return &box;
  }
  return nullptr;
}

std::optional<uint32_t> movie_timescale(const uint8_t* moov, const Box& mvhd) {
  const size_t at = moov[mvhd.payload] == 1 ? 20 : 12;
  if (mvhd.size < at + 4) return std::nullopt;
  return static_cast<uint32_t>(read_be(moov + mvhd.payload + at, 4));
}

std::optional<uint32_t> track_id(const uint8_t* moov, const Box& tkhd) {
  const size_t at = moov[tkhd.payload] == 1 ? 20 : 12;
  if (tkhd.size < at + 4) return std::nullopt;
  return static_cast<uint32_t>(read_be(moov + tkhd.payload + at, 4));
}

// The last entry of an elst box.
std::optional<EditEnd> last_edit(const uint8_t* moov, const Box& elst) {
  if (elst.size < 8) return std::nullopt;
  const bool wide = moov[elst.payload] == 1;
  const size_t entry_size = wide ? 20 : 12;
  const uint64_t entries = read_be(moov + elst.payload + 4, 4);
  if (entries == 0 || entries > (elst.size - 8) / entry_size) return std::nullopt;
  const size_t entry = elst.payload + 8 + (entries - 1) * entry_size;
  EditEnd edit;
  edit.duration_bytes = wide ? 8 : 4;
  edit.duration_at = entry;
  edit.duration = read_be(moov + entry, edit.duration_bytes);
  return edit;
}

struct IoCloser {
  void operator()(AVIOContext* io) const { avio_closep(&io); }
};
using Io = std::unique_ptr<AVIOContext, IoCloser>;

// Opens url; for writing, without truncating it (the file protocol
// truncates unless told not to; a protocol that cannot is not used).
Io open_io(const char* url, int flags, const AVIOInterruptCB* interrupt) {
  AVDictionary* options = nullptr;
  if ((flags & AVIO_FLAG_WRITE) && av_dict_set(&options, "truncate", "0", 0) < 0) return nullptr;
  AVIOContext* io = nullptr;
  const int opened = avio_open2(&io, url, flags, interrupt, &options);
  // An option left over was not taken: the protocol may have truncated.
  const bool truncate_unknown = av_dict_count(options) > 0;
  av_dict_free(&options);
  if (opened < 0) return nullptr;
  Io holder(io);
  if (truncate_unknown) return nullptr;
  return holder;
}

struct Moov {
  int64_t payload_at = 0;  // in the file
  std::vector<uint8_t> payload;
};

// Reads the file's top-level moov box.
std::optional<Moov> read_moov(AVIOContext* io) {
  int64_t at = 0;
  const int64_t file_size = avio_size(io);
  if (file_size <= 0) return std::nullopt;
  while (at + 8 <= file_size) {
    if (avio_seek(io, at, SEEK_SET) < 0) return std::nullopt;
    uint8_t header[16];
    if (avio_read(io, header, 8) != 8) return std::nullopt;
    uint64_t size = read_be(header, 4);
    int64_t header_size = 8;
    if (size == 1) {
      if (avio_read(io, header + 8, 8) != 8) return std::nullopt;
      size = read_be(header + 8, 8);
      header_size = 16;
    } else if (size == 0) {
      size = static_cast<uint64_t>(file_size - at);
    }
    if (size < static_cast<uint64_t>(header_size) || size > static_cast<uint64_t>(file_size - at)) {
      return std::nullopt;
    }
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      const int64_t payload_size = static_cast<int64_t>(size) - header_size;
      if (payload_size > kLargestMoov) return std::nullopt;
      Moov moov;
      moov.payload_at = at + header_size;
      moov.payload.resize(static_cast<size_t>(payload_size));
      if (avio_read(io, moov.payload.data(), static_cast<int>(payload_size)) != payload_size) {
        return std::nullopt;
      }
      return moov;
    }
    at += static_cast<int64_t>(size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<EditEnd> find_edit_end(const uint8_t* moov, size_t size, uint32_t wanted) {
  const std::vector<Box> boxes = children(moov, 0, size);
  const Box* mvhd = child(boxes, "mvhd");
  if (mvhd == nullptr) return std::nullopt;
  const std::optional<uint32_t> timescale = movie_timescale(moov, *mvhd);
  if (!timescale || *timescale == 0) return std::nullopt;
  for (const Box& trak : boxes) {
    if (std::memcmp(trak.type, "trak", 4) != 0) continue;
    const std::vector<Box> parts = children(moov, trak.payload, trak.size);
    const Box* tkhd = child(parts, "tkhd");
    const Box* edts = child(parts, "edts");
    if (tkhd == nullptr || edts == nullptr || track_id(moov, *tkhd) != wanted) continue;
    const std::vector<Box> edits = children(moov, edts->payload, edts->size);
    const Box* elst = child(edits, "elst");
    if (elst == nullptr) return std::nullopt;
    std::optional<EditEnd> edit = last_edit(moov, *elst);
    if (edit) edit->movie_timescale = *timescale;
    return edit;
  }
  return std::nullopt;
}

uint64_t shortened_duration(const EditEnd& edit, int64_t length_ticks, int64_t track_timescale) {
  if (track_timescale <= 0 || length_ticks <= 0) return edit.duration;
  const int64_t length =
      av_rescale_rnd(length_ticks, edit.movie_timescale, track_timescale, AV_ROUND_DOWN);
  if (length <= 0 || static_cast<uint64_t>(length) >= edit.duration) return edit.duration;
  return static_cast<uint64_t>(length);
}

bool end_track_at(const char* url, const AVIOInterruptCB* interrupt, uint32_t track,
                  int64_t length_ticks, int64_t track_timescale) {
  std::optional<Moov> moov;
  {
    Io reader = open_io(url, AVIO_FLAG_READ, interrupt);
    if (!reader) return false;
    moov = read_moov(reader.get());
  }
  if (!moov) return false;
  const std::optional<EditEnd> edit =
      find_edit_end(moov->payload.data(), moov->payload.size(), track);
  if (!edit) return false;
  const uint64_t duration = shortened_duration(*edit, length_ticks, track_timescale);
  if (duration == edit->duration) return true;
  uint8_t field[8];
  write_be(field, edit->duration_bytes, duration);
  // Reading and writing without truncating the file.
  Io writer = open_io(url, AVIO_FLAG_READ_WRITE, interrupt);
  if (!writer) return false;
  if (avio_seek(writer.get(), moov->payload_at + static_cast<int64_t>(edit->duration_at),
                SEEK_SET) < 0) {
    return false;
  }
  avio_write(writer.get(), field, edit->duration_bytes);
  avio_flush(writer.get());
  return writer->error >= 0;
}

}  // namespace edit_list
