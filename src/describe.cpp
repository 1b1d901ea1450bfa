// SPDX-License-Identifier: LGPL-2.1-or-later
// videocut_describe: what a host shows and chooses by, answered as JSON in
// g_describe_json: the file's span on both clocks, each stream's language,
// title and dispositions, and the key frames of a window.

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/time.h>
}

#include "cut_options.h"
#include "ffmpeg_holders.h"
#include "io_guard.h"
#include "json_text.h"
#include "timestamps.h"
#include "videocut.h"

namespace {

constexpr size_t kDescribeCapacity = size_t{4} << 20;
// Past this position there is room for one more time and the close.
constexpr size_t kKeyframeListLimit = kDescribeCapacity - 256;
// Past this position there is room for one more stream and the rest.
constexpr size_t kStreamListLimit = kDescribeCapacity / 4;
constexpr size_t kTagCapacity = 512;
// Escaping at most doubles a text (a quote or backslash becomes a pair).
constexpr size_t kEscapedTagCapacity = 2 * kTagCapacity;
constexpr size_t kErrorMessageCapacity = 128;
constexpr size_t kEscapedErrorCapacity = 2 * kErrorMessageCapacity + 2 * 256;
constexpr int64_t kStallLimitUs = VIDEOCUT_PROBE_STALL_MS * int64_t{1000};
constexpr int64_t kOpenLimitUs = VIDEOCUT_PROBE_OPEN_MS * int64_t{1000};
constexpr int64_t kScanLimitUs = VIDEOCUT_PROBE_SCAN_MS * int64_t{1000};
// The window's seek aims this far before it, so that a demuxer that seeks by
// decode time does not land past a key frame shown in the window.
constexpr int64_t kWindowSeekLeadMs = 1000;

char g_describe_json[kDescribeCapacity];

const char* store_error(const char* text) {
  char escaped[kEscapedErrorCapacity];
  json_escape(text, escaped, sizeof escaped);
  TextBuffer(g_describe_json, kDescribeCapacity).append("{\"ok\":false,\"error\":\"%s\"}", escaped);
  return g_describe_json;
}

std::string open_error_text(int error) {
  char message[kErrorMessageCapacity] = {};
  av_strerror(error, message, sizeof message);
  return std::string(VIDEOCUT_PROBE_ERROR_OPEN) + message;
}

const char* stream_type_name(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return "video";
    case AVMEDIA_TYPE_AUDIO:
      return "audio";
    case AVMEDIA_TYPE_SUBTITLE:
      return "subtitle";
    case AVMEDIA_TYPE_DATA:
      return "data";
    case AVMEDIA_TYPE_ATTACHMENT:
      return "attachment";
    default:
      return "other";
  }
}

const char* codec_name(AVCodecID id) {
  const char* name = avcodec_get_name(id);
  return name ? name : "?";
}

double frames_per_second(AVRational rate) {
  return rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 0.0;
}

int64_t file_start_ms(const AVFormatContext* input) {
  if (input->start_time == AV_NOPTS_VALUE) return 0;
  return av_rescale_q(input->start_time, kMicroseconds, kMilliseconds);
}

void append_tag(TextBuffer& text, const char* key, const AVDictionary* tags) {
  const AVDictionaryEntry* entry = av_dict_get(tags, key, nullptr, 0);
  char value[kTagCapacity] = {};
  if (entry != nullptr) std::snprintf(value, sizeof value, "%s", entry->value);
  char escaped[kEscapedTagCapacity];
  json_escape(value, escaped, sizeof escaped);
  text.append(",\"%s\":\"%s\"", key, escaped);
}

void append_dispositions(TextBuffer& text, int disposition) {
  text.append(",\"dispositions\":[");
  bool first = true;
  for (int bit = 0; bit < 31; ++bit) {
    if (!(disposition & (1 << bit))) continue;
    const char* name = av_disposition_to_string(1 << bit);
    if (name == nullptr) continue;
    text.append(first ? "\"%s\"" : ",\"%s\"", name);
    first = false;
  }
  text.append("]");
}

void append_stream(TextBuffer& text, unsigned index, const AVStream* stream) {
  const AVCodecParameters* codec = stream->codecpar;
  text.append(
      "{\"index\":%u,\"type\":\"%s\",\"codec\":\"%s\",\"width\":%d,\"height\":%d,\"fps\":%.3f,"
      "\"channels\":%d,\"sample_rate\":%d,\"bitrate\":%lld",
      index, stream_type_name(codec->codec_type), codec_name(codec->codec_id), codec->width,
      codec->height, frames_per_second(stream->avg_frame_rate), codec->ch_layout.nb_channels,
      codec->sample_rate, static_cast<long long>(codec->bit_rate));
  append_tag(text, "language", stream->metadata);
  append_tag(text, "title", stream->metadata);
  append_dispositions(text, stream->disposition);
  text.append("}");
}

void append_streams(TextBuffer& text, const AVFormatContext* input) {
  text.append(",\"streams\":[");
  for (unsigned i = 0; i < input->nb_streams && text.position() < kStreamListLimit; ++i) {
    if (i > 0) text.append(",");
    append_stream(text, i, input->streams[i]);
  }
  text.append("]");
}

// The moving pictures a cut's start follows: the first video stream that is
// not a still picture; -1 without one.
int keyframe_stream_of(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

struct Window {
  int64_t from_ms;  // on the input's clock, rounded as the probe rounds
  int64_t to_ms;
};

void discard_all_streams_but(AVFormatContext* input, int stream_index) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) input->streams[i]->discard = AVDISCARD_ALL;
  }
}

// Seeks before a window that starts after the file's first time; where the
// input cannot seek, the scan reads from where the stream info left it.
void seek_before_window(AVFormatContext* input, int stream_index, const Window& window,
                        int64_t input_start_ms) {
  if (window.from_ms <= input_start_ms) return;
  const int64_t target_ms = window.from_ms > INT64_MIN + kWindowSeekLeadMs
                                ? window.from_ms - kWindowSeekLeadMs
                                : window.from_ms;
  const AVRational time_base = input->streams[stream_index]->time_base;
  const int64_t target = av_rescale_q(target_ms, kMilliseconds, time_base);
  av_seek_frame(input, stream_index, target, AVSEEK_FLAG_BACKWARD);
}

// Lists the key frames of the stream whose rounded times lie in the window,
// moved onto the host's clock by offset_ms; true when every one was listed.
bool append_window_keyframes(TextBuffer& text, AVFormatContext* input, int stream_index,
                             const Window& window, int64_t offset_ms, InterruptState& interrupt) {
  Packet packet(av_packet_alloc());
  if (!packet) return false;
  discard_all_streams_but(input, stream_index);
  const AVRational time_base = input->streams[stream_index]->time_base;
  interrupt.deadline_us = av_gettime_relative() + kScanLimitUs;
  int listed = 0;
  int read = 0;
  while ((read = av_read_frame(input, packet.get())) >= 0) {
    note_delivery(interrupt);
    const AVPacket* p = packet.get();
    const bool ours = p->stream_index == stream_index;
    const int64_t order = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    // A packet decoded after the window's end comes before no key frame in it.
    const bool past_window = ours && order != AV_NOPTS_VALUE &&
                             av_rescale_q(order, time_base, kMilliseconds) > window.to_ms;
    if (ours && is_key_with_pts(p->flags, p->pts)) {
      const int64_t time_ms = av_rescale_q(p->pts, time_base, kMilliseconds);
      if (time_ms >= window.from_ms && time_ms <= window.to_ms) {
        text.append(listed > 0 ? ",%lld" : "%lld", static_cast<long long>(time_ms - offset_ms));
        ++listed;
      }
    }
    av_packet_unref(packet.get());
    if (past_window) return true;
    if (text.position() > kKeyframeListLimit || listed == VIDEOCUT_DESCRIBE_KEYFRAME_LIMIT) {
      return false;
    }
  }
  return read == AVERROR_EOF;
}

int64_t saturated_sum(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

void append_keyframes(TextBuffer& text, AVFormatContext* input, const DescribeOptions& options,
                      int64_t input_start_ms, int64_t offset_ms, InterruptState& interrupt) {
  const int stream_index = keyframe_stream_of(input);
  const Window window{saturated_sum(options.from_ms, offset_ms),
                      saturated_sum(options.to_ms, offset_ms)};
  text.append(",\"keyframes\":{\"stream\":%d,\"from_ms\":%lld,\"to_ms\":%lld,\"times_ms\":[",
              stream_index,
              static_cast<long long>(options.from_ms == INT64_MIN ? 0 : options.from_ms),
              static_cast<long long>(options.to_ms == INT64_MAX ? -1 : options.to_ms));
  bool complete = true;
  if (stream_index >= 0) {
    seek_before_window(input, stream_index, window, input_start_ms);
    complete = append_window_keyframes(text, input, stream_index, window, offset_ms, interrupt);
  }
  text.append("],\"complete\":%s}", complete ? "true" : "false");
}

const char* describe(const char* path, const DescribeOptions& options) {
  int error = 0;
  InterruptState interrupt;
  interrupt.stall_limit_us = kStallLimitUs;
  interrupt.deadline_us = av_gettime_relative() + kOpenLimitUs;
  GuardedInput opened = open_guarded_input(path, &interrupt, &error);
  AVFormatContext* input = opened.context.get();
  if (input == nullptr) return store_error(open_error_text(error).c_str());
  if (read_stream_info(input) < 0)
    return store_error(VIDEOCUT_PROBE_ERROR_NO_STREAM_INFO);

  const int64_t input_start_ms = file_start_ms(input);
  const bool on_file_clock = options.clock == TimeClock::kFile;
  const int64_t offset_ms = on_file_clock ? input_start_ms : 0;
  const int64_t duration_ms = input->duration == AV_NOPTS_VALUE ? -1 : input->duration / 1000;
  const int64_t input_end_ms = duration_ms < 0 ? -1 : input_start_ms + duration_ms;
  TextBuffer text(g_describe_json, kDescribeCapacity);
  text.append(
      "{\"ok\":true,\"format\":\"%s\",\"clock\":\"%s\",\"input_start_ms\":%lld,"
      "\"start_ms\":%lld,\"end_ms\":%lld,\"duration_ms\":%lld,"
      "\"file\":{\"start_ms\":0,\"end_ms\":%lld},\"input\":{\"start_ms\":%lld,\"end_ms\":%lld}",
      input->iformat ? input->iformat->name : "", clock_name(options.clock),
      static_cast<long long>(input_start_ms), static_cast<long long>(input_start_ms - offset_ms),
      static_cast<long long>(input_end_ms < 0 ? -1 : input_end_ms - offset_ms),
      static_cast<long long>(duration_ms < 0 ? 0 : duration_ms),
      static_cast<long long>(duration_ms), static_cast<long long>(input_start_ms),
      static_cast<long long>(input_end_ms));
  append_streams(text, input);
  append_keyframes(text, input, options, input_start_ms, offset_ms, interrupt);
  text.append("}");
  return g_describe_json;
}

}  // namespace

extern "C" VIDEOCUT_API const char* videocut_describe(const char* path, const char* options) {
  if (path == nullptr || path[0] == '\0') return store_error(VIDEOCUT_PROBE_ERROR_EMPTY_PATH);
  DescribeOptions parsed;
  std::string error;
  try {
    if (!parse_describe_options(options, &parsed, &error))
      return store_error((std::string("bad options: ") + error).c_str());
    return describe(path, parsed);
  } catch (...) {  // a string's allocation
    return store_error(VIDEOCUT_ERROR_OOM);
  }
}
