// SPDX-License-Identifier: LGPL-2.1-or-later
// Text subtitles that the output's container cannot hold as they are
// (SubRip or ASS into MP4) are decoded and encoded again in the container's
// own text format, cue by cue, with their times.

#include <cstring>
#include <initializer_list>
#include <memory>

#include "cut_job.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace worker {
namespace {

// The largest cue an encoder writes; longer ones are left out.
constexpr int kCueCapacity = 1 << 16;

// Releases what a decoder put into a cue that the caller holds.
struct CueContentFreer {
  void operator()(AVSubtitle* cue) const { avsubtitle_free(cue); }
};
using DecodedCue = std::unique_ptr<AVSubtitle, CueContentFreer>;

bool is_text_subtitle(AVCodecID id) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
  return descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_TEXT_SUB);
}

CodecContext open_decoder(const AVStream* in) {
  const AVCodec* codec = avcodec_find_decoder(in->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), in->codecpar) < 0) return nullptr;
  decoder->pkt_timebase = in->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
  return decoder;
}

// An encoder of the output's subtitle codec with the decoder's styles (the
// ASS header every text decoder gives).
CodecContext open_encoder(AVCodecID id, const AVCodecContext* decoder, AVRational time_base) {
  const AVCodec* codec = avcodec_find_encoder(id);
  if (codec == nullptr) return nullptr;
  CodecContext encoder(avcodec_alloc_context3(codec));
  if (!encoder) return nullptr;
  encoder->time_base = time_base;
  if (decoder->subtitle_header != nullptr && decoder->subtitle_header_size > 0) {
    encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(decoder->subtitle_header_size + 1));
    if (encoder->subtitle_header == nullptr) return nullptr;
    std::memcpy(encoder->subtitle_header, decoder->subtitle_header, decoder->subtitle_header_size);
    encoder->subtitle_header_size = decoder->subtitle_header_size;
  }
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return nullptr;
  return encoder;
}

// The text subtitle codec the output holds: its muxer's own, or else the
// first of the text formats it says it takes (MP4's muxer names none, but
// takes timed text).
AVCodecID target_codec(const AVOutputFormat* format) {
  if (format->subtitle_codec != AV_CODEC_ID_NONE && is_text_subtitle(format->subtitle_codec)) {
    return format->subtitle_codec;
  }
  for (const AVCodecID id :
       {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_WEBVTT, AV_CODEC_ID_ASS, AV_CODEC_ID_SUBRIP}) {
    if (avformat_query_codec(format, id, FF_COMPLIANCE_NORMAL) == 1) return id;
  }
  return AV_CODEC_ID_NONE;
}

}  // namespace

bool can_convert_subtitles(const AVOutputFormat* format, const AVCodecParameters* codec) {
  const AVCodecID target = target_codec(format);
  return codec->codec_type == AVMEDIA_TYPE_SUBTITLE && is_text_subtitle(codec->codec_id) &&
         target != AV_CODEC_ID_NONE && target != codec->codec_id && is_text_subtitle(target) &&
         avcodec_find_decoder(codec->codec_id) != nullptr &&
         avcodec_find_encoder(target) != nullptr;
}

Result add_subtitle_converter(CutMedia& media, const AVStream* in, AVStream* out) {
  SubtitleConverter converter;
  converter.input_index = in->index;
  converter.decoder = open_decoder(in);
  if (!converter.decoder) return failed(VIDEOCUT_ERROR_CODEC_PARAMS);
  converter.encoder =
      open_encoder(target_codec(media.output->oformat), converter.decoder.get(), in->time_base);
  if (!converter.encoder ||
      avcodec_parameters_from_context(out->codecpar, converter.encoder.get()) < 0) {
    return failed(VIDEOCUT_ERROR_CODEC_PARAMS);
  }
  media.converters.push_back(std::move(converter));
  return go_on();
}

SubtitleConverter* converter_of(CutMedia& media, int input_index) {
  for (SubtitleConverter& converter : media.converters) {
    if (converter.input_index == input_index) return &converter;
  }
  return nullptr;
}

Result convert_subtitle(SubtitleConverter& converter, const AVStream* in, AVPacket* packet,
                        bool* kept) {
  *kept = false;
  AVSubtitle decoded = {};
  const DecodedCue cue(&decoded);
  int got = 0;
  if (avcodec_decode_subtitle2(converter.decoder.get(), cue.get(), &got, packet) < 0 || !got) {
    return go_on();
  }
  Packet converted(av_packet_alloc());
  if (!converted || av_new_packet(converted.get(), kCueCapacity) < 0) {
    return failed(VIDEOCUT_ERROR_OOM);
  }
  const int size =
      avcodec_encode_subtitle(converter.encoder.get(), converted->data, kCueCapacity, cue.get());
  if (size <= 0) return go_on();
  av_shrink_packet(converted.get(), size);
  if (av_packet_copy_props(converted.get(), packet) < 0) return failed(VIDEOCUT_ERROR_OOM);
  // The cue's own display times, in milliseconds after the packet's.
  if (cue->end_display_time > cue->start_display_time) {
    converted->duration = av_rescale_q(cue->end_display_time - cue->start_display_time,
                                       AVRational{1, 1000}, in->time_base);
  }
  av_packet_unref(packet);
  av_packet_move_ref(packet, converted.get());
  *kept = true;
  return go_on();
}

}  // namespace worker
