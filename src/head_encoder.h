/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The encoded head of an exact start: a decoder of the source's video from
// the key frame before the start and an encoder of the same codec whose
// pictures continue seamlessly into the copied rest (same size, aspect,
// pixel format, colours, field order, time base, profile, level and
// reorder depth; parameter sets of their own ids beside the source's).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ffmpeg_holders.h"

enum class HeadCodec {
  kH264,   // parameter sets of their own ids beside the source's
  kHevc,   // parameter sets in band, the source's repeated at the join
  kVpx,    // VP8, VP9: every key frame is a clean entry, no parameter sets
  kMpeg2,  // MPEG-2: closed groups, a sequence header before each
  kMpeg4,  // MPEG-4 Part 2: I-VOPs, the head's VOL header in band
};

// Released in reverse order: the packets and frame, then the codecs.
struct HeadEncoder {
  CodecContext decoder;
  CodecContext encoder;
  Frame frame;
  Packet encoded;
  HeadCodec codec = HeadCodec::kH264;
  int length_size = 0;  // the source's NAL length prefix; 0: start codes
  // The head's parameter sets in the stream's form: before its key frames
  // in start-code streams (H.264) or in every stream (HEVC).
  std::vector<uint8_t> in_band;
  // HEVC: the source's parameter sets, in band again before the copy's
  // first picture, since the head's used the same ids (MPEG-2: its
  // sequence header; MPEG-4: its VOL header).
  std::vector<uint8_t> source_sets;
  int64_t frame_duration = 0;  // in the video stream's time base
  int64_t pictures_sent = 0;
  // HEVC: the head's packets are dated by the library, not by libx265 (see
  // date_head_packet): the encoder's delay of decode times behind shown
  // times in pictures, the shown times sent and not yet used as a decode
  // time, and the packets dated so far (in the encoder's time base).
  int decode_delay = 0;
  std::deque<int64_t> undated_times;
  int64_t packets_dated = 0;
  // HEVC from length-prefixed packets into a format that keeps no
  // configuration record (MPEG-TS): every video packet is written with
  // start codes by the library (see write_with_start_codes).
  bool writes_start_codes = false;
};

// The encoder an exact start of this codec uses (H.264: libx264; HEVC:
// libx265; VP9: libvpx-vp9; VP8: libvpx; MPEG-2: FFmpeg's mpeg2video;
// MPEG-4 Part 2: FFmpeg's mpeg4), or nullptr when the library encodes no
// head for the codec.
const char* head_encoder_name(AVCodecID codec);

// Why a source of a codec with a head encoder still gets no head (MPEG-4
// Part 2 with B-VOPs), or nullptr.
const char* head_refused_for(const AVCodecParameters* par);

// Opens the decoder and encoder for the video stream and gives in
// *extradata the configuration the output stream carries: the source's
// parameter sets and the head's. False with a reason for people in *why.
bool open_head_encoder(const AVStream* video, HeadEncoder* head, std::vector<uint8_t>* extradata,
                       std::string* why);

// Whether a source packet is a clean entry point: a key frame holding an
// IDR picture, from which the copy can take over.
bool is_clean_entry(const HeadEncoder& head, const AVPacket* packet);

// Whether the head's parameter sets travel in band, so that an MP4 stream
// must say so (hev1 rather than hvc1).
inline bool sets_in_band(const HeadEncoder& head) {
  return head.codec == HeadCodec::kHevc;
}

// The copy's first packet: the source's, after the source's parameter sets
// where the head replaced them in band. An AVERROR on failure.
int join_packet(const HeadEncoder& head, const AVPacket* source, AVPacket* out);

// The encoder's packet in the source's form (length prefixes or start
// codes) in *out, its timestamps and flags kept. An AVERROR on failure.
int shape_head_packet(const HeadEncoder& head, const AVPacket* encoded, AVPacket* out);

// Notes the shown time of a picture the encoder has taken, in its time base.
void note_head_picture(HeadEncoder* head, int64_t pts);

// Gives an encoded HEVC packet its decode time from the shown times sent:
// the packet n pictures into decode order decodes when the picture n less
// the delay was shown, and the first packets one picture apart before the
// first shown. That is libx265's own dating of whole groups, but libx265
// 3.5 dates a head shorter than its delay + 1 pictures from a span it never
// measured (its memory's contents). Other codecs' packets keep their times.
void date_head_packet(HeadEncoder* head, AVPacket* encoded);

// Whether the head's video goes to the output with start codes: HEVC from a
// container of length-prefixed packets into one without a configuration
// record. The muxer would otherwise convert the packets itself and put the
// source's parameter sets before every IRAP picture, the head's IDR too,
// where they would replace the head's own.
bool needs_start_codes(const HeadEncoder& head, const AVOutputFormat* format);

// A video packet (the head's or the copy's, length-prefixed) rewritten in
// place with start codes; an IRAP picture without parameter sets of its own
// gets the source's before it, as every entry point of such a stream needs.
// An AVERROR on failure.
int write_with_start_codes(const HeadEncoder& head, AVPacket* packet);

// Whether a packet of a stream with these parameters is a clean entry point
// (see is_clean_entry), without coders.
bool is_clean_entry_of(const AVCodecParameters* par, const AVPacket* packet);

// Whether a source packet is an HEVC CRA picture: the copy can take over
// there once the head also shows its leading pictures, which may refer to
// pictures before it.
bool is_open_entry(const HeadEncoder& head, const AVPacket* packet);

// Whether an encoded head hands over to the copy at this packet: a clean
// entry point or an HEVC CRA picture.
bool head_hands_over_at(const AVCodecParameters* par, const AVPacket* packet);

// The coders of an encoded end: a head's, for the stream with the output's
// configuration (the source's parameter sets and a head's), beside whose
// sets the end's get ids of their own; without B-frames unless reorder. The
// configuration with the end's sets goes to *extradata.
bool open_end_encoder(const AVStream* video, const std::vector<uint8_t>& configuration,
                      bool reorder, HeadEncoder* end, std::vector<uint8_t>* extradata,
                      std::string* why);
