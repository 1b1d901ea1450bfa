// SPDX-License-Identifier: LGPL-2.1-or-later
// videocut_probe: one synchronous look at a media file, answered as JSON in
// g_probe_json.

#include <cstdint>

extern "C" {
#include <libavutil/time.h>
}

#include "fault_injection.h"
#include "ffmpeg_holders.h"
#include "io_guard.h"
#include "json_text.h"
#include "timestamps.h"
#include "videocut.h"

namespace {

constexpr size_t kProbeCapacity = 65536;
// Past this position there is room for one more stream entry, the key-frame
// header and the close, so the text is never cut.
constexpr size_t kStreamListLimit = 65023;
// Past this position there is room for one more time and the close.
constexpr size_t kKeyframeListLimit = 65471;
constexpr int kMaxKeyframes = VIDEOCUT_PROBE_KEYFRAME_LIMIT;
constexpr size_t kErrorMessageCapacity = 128;
constexpr size_t kEscapedErrorCapacity = escaped_capacity(kErrorMessageCapacity);
// An input that delivers nothing for this long is given up (a server that
// never answers, a pipe nobody writes).
constexpr int64_t kStallLimitUs = VIDEOCUT_PROBE_STALL_MS * int64_t{1000};
// Opening and reading the stream information stop after this long, however
// the input trickles or fills its reads with data that holds no packets.
constexpr int64_t kOpenLimitUs = VIDEOCUT_PROBE_OPEN_MS * int64_t{1000};
// The key-frame scan of an input that never ends (a live playlist, an
// endless stream) stops after this long with the times found so far.
constexpr int64_t kKeyframeScanLimitUs = VIDEOCUT_PROBE_SCAN_MS * int64_t{1000};

char g_probe_json[kProbeCapacity];

const char* stream_type_name(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return "video";
    case AVMEDIA_TYPE_AUDIO:
      return "audio";
    case AVMEDIA_TYPE_SUBTITLE:
      return "subtitle";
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

long long duration_ms(const AVFormatContext* input) {
  return input->duration == AV_NOPTS_VALUE ? 0 : input->duration / 1000;
}

const char* store_text(const char* text) {
  TextBuffer(g_probe_json, kProbeCapacity).append("%s", text);
  return g_probe_json;
}

const char* store_open_error(int error) {
  char message[kErrorMessageCapacity] = {};
  char escaped[kEscapedErrorCapacity];
  av_strerror(error, message, sizeof message);
  json_escape(message, escaped, sizeof escaped);
  TextBuffer(g_probe_json, kProbeCapacity)
      .append("{\"ok\":false,\"error\":\"" VIDEOCUT_PROBE_ERROR_OPEN "%s\"}", escaped);
  return g_probe_json;
}

void append_stream(TextBuffer& text, unsigned index, const AVStream* stream) {
  const AVCodecParameters* codec = stream->codecpar;
  text.append(
      "{\"index\":%u,\"type\":\"%s\",\"codec\":\"%s\",\"width\":%d,\"height\":%d,\"fps\":%.3f,"
      "\"channels\":%d,\"sample_rate\":%d,\"bitrate\":%lld}",
      index, stream_type_name(codec->codec_type), codec_name(codec->codec_id), codec->width,
      codec->height, frames_per_second(stream->avg_frame_rate), codec->ch_layout.nb_channels,
      codec->sample_rate, static_cast<long long>(codec->bit_rate));
}

// Lists the streams and returns the index of the first video stream among
// those listed, or -1.
int append_streams(TextBuffer& text, const AVFormatContext* input) {
  int keyframe_stream = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && keyframe_stream < 0) {
      keyframe_stream = static_cast<int>(i);
    }
    if (i > 0) text.append(",");
    append_stream(text, i, stream);
    if (text.position() > kStreamListLimit) break;
  }
  return keyframe_stream;
}

// A picture without its size or a sound without its rate and channels.
bool lacks_parameters(const AVStream* stream) {
  const AVCodecParameters* codec = stream->codecpar;
  if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) return false;
  switch (codec->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      return codec->width <= 0 || codec->height <= 0;
    case AVMEDIA_TYPE_AUDIO:
      return codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0;
    default:
      return false;
  }
}

// The stall clock or the open's time limit stopped the stream-info reading
// before it found what the streams are: no streams at all, or a picture or
// a sound stream without its parameters. A file read to its end keeps
// whatever libavformat found, zeros included (an unknown codec, a stream
// that never carries a packet).
bool stream_parameters_missing(const AVFormatContext* input, const InterruptState& interrupt) {
  if (!interrupt.gave_up) return false;
  if (input->nb_streams == 0) return true;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (lacks_parameters(input->streams[i])) return true;
  }
  return false;
}

bool is_listed_keyframe(const AVPacket* packet, int stream_index) {
  return packet->stream_index == stream_index && is_key_with_pts(packet->flags, packet->pts);
}

// The scan looks at one stream only, so the demuxer may skip the others'
// payloads. Only whole streams are dropped: dropping non-key packets of the
// scanned stream would change its key-frame times on some demuxers.
void discard_all_streams_but(AVFormatContext* input, int stream_index) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) input->streams[i]->discard = AVDISCARD_ALL;
  }
}

// Reads the file from where stream-info reading left it, listing the pts of
// the stream's key packets in milliseconds until the file ends, the list is
// full or the scan's time is up. A read error ends the list silently.
void append_keyframes(TextBuffer& text, AVFormatContext* input, int stream_index,
                      InterruptState& interrupt) {
  Packet packet(av_packet_alloc());
  if (!packet) return;
  discard_all_streams_but(input, stream_index);
  const AVRational time_base = input->streams[stream_index]->time_base;
  interrupt.deadline_us = av_gettime_relative() + kKeyframeScanLimitUs;
  int listed = 0;
  while (av_read_frame(input, packet.get()) >= 0) {
    note_delivery(interrupt);
    if (!is_listed_keyframe(packet.get(), stream_index)) {
      av_packet_unref(packet.get());
      continue;
    }
    const int64_t time_ms = av_rescale_q(packet->pts, time_base, kMilliseconds);
    text.append(listed > 0 ? ",%lld" : "%lld", static_cast<long long>(time_ms));
    av_packet_unref(packet.get());
    if (text.position() > kKeyframeListLimit) break;
    if (++listed == kMaxKeyframes) break;
  }
}

}  // namespace

extern "C" VIDEOCUT_API const char* videocut_probe(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    return store_text("{\"ok\":false,\"error\":\"" VIDEOCUT_PROBE_ERROR_EMPTY_PATH "\"}");
  }
  int error = 0;
  InterruptState interrupt;
  interrupt.stall_limit_us = kStallLimitUs;
  interrupt.deadline_us = av_gettime_relative() + kOpenLimitUs;
  GuardedInput opened = open_guarded_input(path, &interrupt, &error);
  AVFormatContext* input = opened.context.get();
  if (fault_injected(Step::probe_open, &error) || !input) return store_open_error(error);
  if (fault_injected(Step::probe_stream_info) || read_stream_info(input) < 0) {
    return store_text("{\"ok\":false,\"error\":\"" VIDEOCUT_PROBE_ERROR_NO_STREAM_INFO "\"}");
  }
  if (stream_parameters_missing(input, interrupt)) {
    return store_text("{\"ok\":false,\"error\":\"" VIDEOCUT_PROBE_ERROR_NO_PARAMETERS "\"}");
  }

  TextBuffer text(g_probe_json, kProbeCapacity);
  text.append("{\"ok\":true,\"duration_ms\":%lld,\"format\":\"%s\",\"streams\":[",
              duration_ms(input), input->iformat ? input->iformat->name : "");
  const int keyframe_stream = append_streams(text, input);
  text.append("],\"keyframes_ms\":[");
  if (keyframe_stream >= 0) append_keyframes(text, input, keyframe_stream, interrupt);
  text.append("]}");
  return g_probe_json;
}
