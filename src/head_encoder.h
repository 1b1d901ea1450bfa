/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The encoded head of an exact start: a decoder of the source's video from
// the key frame before the start and an encoder of the same codec whose
// pictures continue seamlessly into the copied rest (same size, aspect,
// pixel format, colours, field order, time base, profile, level and
// reorder depth; parameter sets of their own ids beside the source's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ffmpeg_holders.h"

// Released in reverse order: the packets and frame, then the codecs.
struct HeadEncoder {
  CodecContext decoder;
  CodecContext encoder;
  Frame frame;
  Packet encoded;
  bool self_contained = false;   // VP8/VP9: every key frame is a clean entry
  int length_size = 0;           // the source's NAL length prefix; 0: start codes
  std::vector<uint8_t> in_band;  // the head's parameter sets, for start-code packets
  int64_t frame_duration = 0;    // in the video stream's time base
  int64_t pictures_sent = 0;
};

// The encoder an exact start of this codec uses (H.264: libx264; VP9:
// libvpx-vp9; VP8: libvpx), or nullptr when the library encodes no head for
// the codec.
const char* head_encoder_name(AVCodecID codec);

// Opens the decoder and encoder for the video stream and gives in
// *extradata the configuration the output stream carries: the source's
// parameter sets and the head's. False with a reason for people in *why.
bool open_head_encoder(const AVStream* video, HeadEncoder* head, std::vector<uint8_t>* extradata,
                       std::string* why);

// Whether a source packet is a clean entry point: a key frame holding an
// IDR picture, from which the copy can take over.
bool is_clean_entry(const HeadEncoder& head, const AVPacket* packet);

// The encoder's packet in the source's form (length prefixes or start
// codes) in *out, its timestamps and flags kept. An AVERROR on failure.
int shape_head_packet(const HeadEncoder& head, const AVPacket* encoded, AVPacket* out);
