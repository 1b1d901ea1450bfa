/* SPDX-License-Identifier: LGPL-2.1-or-later */
// One owner per FFmpeg object: a deleter per type and a unique_ptr alias, so
// every early return releases what was acquired. Holders declared later are
// released first; where the order matters the declaring code says so.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

struct InputContextCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputContext = std::unique_ptr<AVFormatContext, InputContextCloser>;

// Closes the output's I/O when the muxer writes a file of its own, then frees
// the context. Used on the cancel and failure paths; the finish closes the
// I/O itself so that it can check the result.
struct OutputContextCloser {
  void operator()(AVFormatContext* context) const {
    if (context->oformat && !(context->oformat->flags & AVFMT_NOFILE) && context->pb) {
      avio_closep(&context->pb);
    }
    avformat_free_context(context);
  }
};
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextCloser>;

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

struct CodecContextFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFreer>;

struct DictionaryFreer {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
using Dictionary = std::unique_ptr<AVDictionary, DictionaryFreer>;

struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

struct AvFreer {
  void operator()(void* memory) const { av_free(memory); }
};
template <typename T>
using AvTable = std::unique_ptr<T[], AvFreer>;

// A table of count entries from av_malloc, each set to fill; empty on failure.
template <typename T>
AvTable<T> make_av_table(size_t count, T fill) {
  AvTable<T> table(static_cast<T*>(av_malloc_array(count > 0 ? count : 1, sizeof(T))));
  if (table) {
    for (size_t i = 0; i < count; ++i) table[i] = fill;
  }
  return table;
}

// Opens path for reading with no forced format and no options; empty holder
// and the libavformat error code in *error on failure.
inline InputContext open_input_file(const char* path, int* error) {
  AVFormatContext* context = nullptr;
  *error = avformat_open_input(&context, path, nullptr, nullptr);
  return InputContext(*error < 0 ? nullptr : context);
}
