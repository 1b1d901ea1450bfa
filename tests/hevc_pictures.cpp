// SPDX-License-Identifier: LGPL-2.1-or-later
// Decodes the first video stream of a file (MP4, Matroska, MPEG-TS or an
// HEVC elementary stream) with libde265, a decoder that is not FFmpeg's,
// and prints the MD5 of each picture in the order shown, one a line, over
// its planes as FFmpeg's framemd5 lays them out (rows without padding,
// samples above 8 bits as 16-bit little-endian words). Every decoder
// warning and error goes to standard error; the last line there counts the
// pictures.
//
//   hevc_pictures FILE
//
// The packets reach the decoder as a player gives them: the parameter sets
// of the stream's configuration record (hvcC) once before the first, then
// each packet's NAL units as stored. FFmpeg's demuxer only splits the file
// into packets; it adds no parameter set, as its hevc_mp4toannexb filter
// would before every key frame (and so hide a join whose own sets are
// missing).
//
// Exit status: 0 when every picture decoded without a warning, 1 when the
// decoder warned or failed, 2 when the file cannot be read.

#include <libde265/de265.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ffmpeg_holders.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace {

struct DecoderFreer {
  void operator()(de265_decoder_context* decoder) const { de265_free_decoder(decoder); }
};
using Decoder = std::unique_ptr<de265_decoder_context, DecoderFreer>;

struct Md5Freer {
  void operator()(AVMD5* md5) const { av_free(md5); }
};
using Md5 = std::unique_ptr<AVMD5, Md5Freer>;

constexpr int kPlanes = 3;
constexpr int kMd5Bytes = 16;
// The configuration record: its fixed header, then arrays of NAL units.
constexpr size_t kHvccHeader = 23;
constexpr int kHvccVersion = 1;

std::string picture_md5(const de265_image* picture) {
  Md5 md5(av_md5_alloc());
  if (!md5) return "";
  av_md5_init(md5.get());
  const int planes = de265_get_chroma_format(picture) == de265_chroma_mono ? 1 : kPlanes;
  for (int plane = 0; plane < planes; ++plane) {
    int stride = 0;
    const uint8_t* data = de265_get_image_plane(picture, plane, &stride);
    const int sample_bytes = (de265_get_bits_per_pixel(picture, plane) + 7) / 8;
    const int row_bytes = de265_get_image_width(picture, plane) * sample_bytes;
    for (int row = 0; row < de265_get_image_height(picture, plane); ++row) {
      av_md5_update(md5.get(), data + static_cast<ptrdiff_t>(row) * stride, row_bytes);
    }
  }
  uint8_t digest[kMd5Bytes];
  av_md5_final(md5.get(), digest);
  std::string text;
  for (const uint8_t byte : digest) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text;
}

struct Tally {
  int64_t pictures = 0;
  int64_t complaints = 0;  // warnings and errors
};

void complain(const char* what, de265_error error, Tally* tally) {
  std::fprintf(stderr, "%s: %s\n", what, de265_get_error_text(error));
  ++tally->complaints;
}

void report_warnings(de265_decoder_context* decoder, Tally* tally) {
  for (de265_error warning = de265_get_warning(decoder); warning != DE265_OK;
       warning = de265_get_warning(decoder)) {
    complain("warning", warning, tally);
  }
}

void take_pictures(de265_decoder_context* decoder, Tally* tally) {
  while (const de265_image* picture = de265_get_next_picture(decoder)) {
    std::printf("%s\n", picture_md5(picture).c_str());
    ++tally->pictures;
  }
}

// Decodes what was pushed, taking the pictures as they come out so that the
// decoder's picture buffer never stalls it.
void decode_pushed(de265_decoder_context* decoder, Tally* tally) {
  for (int more = 1; more;) {
    const de265_error decoded = de265_decode(decoder, &more);
    if (decoded != DE265_OK && decoded != DE265_ERROR_IMAGE_BUFFER_FULL &&
        decoded != DE265_ERROR_WAITING_FOR_INPUT_DATA) {
      complain("error", decoded, tally);
    }
    take_pictures(decoder, tally);
    report_warnings(decoder, tally);
    if (decoded == DE265_ERROR_WAITING_FOR_INPUT_DATA) return;
  }
}

uint32_t big_endian(const uint8_t* data, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | data[i];
  return value;
}

// Pushes NAL units each prefixed by its length in length_size bytes; false
// when a length runs past the data.
bool push_prefixed(de265_decoder_context* decoder, const uint8_t* data, size_t size,
                   int length_size, Tally* tally) {
  for (size_t at = 0; at + length_size <= size;) {
    const size_t length = big_endian(data + at, length_size);
    at += length_size;
    if (length > size - at) return false;
    if (const de265_error pushed =
            de265_push_NAL(decoder, data + at, static_cast<int>(length), 0, nullptr);
        pushed != DE265_OK) {
      complain("error", pushed, tally);
    }
    at += length;
  }
  return true;
}

// The record's parameter sets, pushed as NAL units; the packets' length
// prefix size, or 0 when there is no record (start codes in the packets).
int push_configuration(de265_decoder_context* decoder, const AVCodecParameters* par, Tally* tally) {
  const uint8_t* data = par->extradata;
  const size_t size = static_cast<size_t>(par->extradata_size);
  if (size < kHvccHeader || data[0] != kHvccVersion) {
    if (size > 0) de265_push_data(decoder, data, static_cast<int>(size), 0, nullptr);
    return 0;
  }
  size_t at = kHvccHeader;
  for (int array = 0; array < data[kHvccHeader - 1] && at + 3 <= size; ++array) {
    const uint32_t units = big_endian(data + at + 1, 2);
    at += 3;
    for (uint32_t unit = 0; unit < units && at + 2 <= size; ++unit) {
      const size_t length = big_endian(data + at, 2);
      if (!push_prefixed(decoder, data + at, std::min(size - at, length + 2), 2, tally)) break;
      at += 2 + length;
    }
  }
  return (data[kHvccHeader - 2] & 3) + 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hevc_pictures FILE\n");
    return 2;
  }
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, argv[1], nullptr, nullptr) < 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  InputContext input(opened);
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  Decoder decoder(de265_new_decoder());
  Packet packet(av_packet_alloc());
  if (video < 0 || !decoder || !packet) {
    std::fprintf(stderr, "no video in %s\n", argv[1]);
    return 2;
  }
  Tally tally;
  const int length_size =
      push_configuration(decoder.get(), input->streams[video]->codecpar, &tally);
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == video) {
      if (length_size == 0) {
        de265_push_data(decoder.get(), packet->data, packet->size, 0, nullptr);
      } else if (!push_prefixed(decoder.get(), packet->data, static_cast<size_t>(packet->size),
                                length_size, &tally)) {
        std::fprintf(stderr, "error: a NAL unit runs past its packet\n");
        ++tally.complaints;
      }
      decode_pushed(decoder.get(), &tally);
    }
    av_packet_unref(packet.get());
  }
  de265_flush_data(decoder.get());
  decode_pushed(decoder.get(), &tally);
  std::fprintf(stderr, "pictures %lld\n", static_cast<long long>(tally.pictures));
  return tally.complaints == 0 ? 0 : 1;
}
