// SPDX-License-Identifier: LGPL-2.1-or-later
#include "media_facts.h"

#include <algorithm>
#include <memory>

#include "cut_runner.h"
#include "videocut.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libavutil/time.h>
}

namespace videocut_tool {
namespace {

constexpr AVRational kMilliseconds = {1, 1000};
constexpr AVRational kMicroseconds = {1, AV_TIME_BASE};
// The library's bounds for a probe's open, which the tool's own reads keep.
constexpr int64_t kStallLimitUs = VIDEOCUT_PROBE_STALL_MS * int64_t{1000};
constexpr int64_t kOpenLimitUs = VIDEOCUT_PROBE_OPEN_MS * int64_t{1000};
constexpr int64_t kUsPerMs = 1000;
// Packets with a time each video and audio stream gives before its first
// time is known: enough for pictures shown out of decoding order.
constexpr int kTimedPacketsPerStream = 16;
// Packets read at most for the first times, so a stream that never comes
// does not make the tool read the whole file.
constexpr int kMostPacketsForFirstTimes = 4096;
// The tail read for the end of a container that does not state its length.
constexpr int64_t kTailBytes = 4 * 1024 * 1024;
// How far back the search for a key frame before a time steps at first.
constexpr int64_t kFirstStepBackMs = 10 * 1000;

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int64_t in_ms(int64_t ticks, AVRational time_base) {
  return av_rescale_q(ticks, time_base, kMilliseconds);
}

// Stream info for the start time and the span only: decoders on one thread
// (starting a pool of them costs more than the frame they decode) and no
// frame-rate probing.
int find_stream_info_quickly(AVFormatContext* input) {
  std::vector<AVDictionary*> options(input->nb_streams, nullptr);
  for (AVDictionary*& stream_options : options) av_dict_set(&stream_options, "threads", "1", 0);
  input->fps_probe_size = 0;
  const int read = avformat_find_stream_info(input, options.data());
  for (AVDictionary*& stream_options : options) av_dict_free(&stream_options);
  return read;
}

// The times libavformat states: the earliest stream start and the length.
void set_stated_times(const AVFormatContext* input, InputFacts& facts) {
  int64_t earliest_ms = INT64_MAX;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->start_time != AV_NOPTS_VALUE) {
      earliest_ms = std::min(earliest_ms, in_ms(stream->start_time, stream->time_base));
    }
  }
  if (input->start_time != AV_NOPTS_VALUE) {
    facts.start_ms = in_ms(input->start_time, kMicroseconds);
  } else if (earliest_ms != INT64_MAX) {
    facts.start_ms = earliest_ms;
  }
  if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
    facts.duration_ms = input->duration / kUsPerMs;
    facts.duration_us = input->duration;
  }
}

// Where the streams say they end, when the container gives no length of its
// own before its stream info is read (newer libavformat's MP4).
std::optional<int64_t> stated_stream_end_us(const AVFormatContext* input) {
  std::optional<int64_t> end_us;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->start_time == AV_NOPTS_VALUE || stream->duration == AV_NOPTS_VALUE) continue;
    const int64_t end =
        av_rescale_q(stream->start_time + stream->duration, stream->time_base, kMicroseconds);
    end_us = std::max(end_us.value_or(end), end);
  }
  return end_us;
}

// The times read from the packets: the first, and the end when the
// container does not state its length.
void set_read_times(const AVFormatContext* input, int64_t first_us, std::optional<int64_t> end_us,
                    InputFacts& facts) {
  facts.start_ms = in_ms(first_us, kMicroseconds);
  int64_t duration_us = input->duration;
  if (duration_us == AV_NOPTS_VALUE && !end_us) end_us = stated_stream_end_us(input);
  if (duration_us == AV_NOPTS_VALUE && end_us) duration_us = *end_us - first_us;
  if (duration_us != AV_NOPTS_VALUE && duration_us > 0) {
    facts.duration_ms = duration_us / kUsPerMs;
    facts.duration_us = duration_us;
  }
}

bool is_picture_or_sound(const AVStream* stream) {
  const AVMediaType type = stream->codecpar->codec_type;
  const bool cover = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
  return (type == AVMEDIA_TYPE_VIDEO && !cover) || type == AVMEDIA_TYPE_AUDIO;
}

bool every_stream_timed(const AVFormatContext* input, const std::vector<int>& timed) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (is_picture_or_sound(input->streams[i]) && timed[i] < kTimedPacketsPerStream) return false;
  }
  return true;
}

// The encoder priming at the front of an audio packet that the decoder drops
// (newer libavformat gives MP4's first AAC packet a time before 0 and says
// so); libavformat's own start time counts from after it, and so does the
// library's.
int64_t skipped_ticks(const AVPacket* packet, const AVStream* stream) {
  size_t size = 0;
  const uint8_t* skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  const int rate = stream->codecpar->sample_rate;
  if (skip == nullptr || size < 4 || rate <= 0) return 0;
  return av_rescale_q(AV_RL32(skip), AVRational{1, rate}, stream->time_base);
}

// The earliest time among the first packets of the video and audio streams,
// read until each has given enough packets to cover pictures shown out of
// order; nothing when no packet carries a time.
std::optional<int64_t> first_time_us(AVFormatContext* input) {
  Packet packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  std::vector<int> timed(input->nb_streams, 0);
  int64_t first_us = INT64_MAX;
  for (int read = 0; read < kMostPacketsForFirstTimes; ++read) {
    if (av_read_frame(input, packet.get()) < 0) break;
    const AVStream* stream = input->streams[packet->stream_index];
    if (packet->pts != AV_NOPTS_VALUE) {
      const int64_t shown = packet->pts + skipped_ticks(packet.get(), stream);
      first_us = std::min(first_us, av_rescale_q(shown, stream->time_base, kMicroseconds));
      ++timed[packet->stream_index];
    }
    av_packet_unref(packet.get());
    if (every_stream_timed(input, timed)) break;
  }
  if (first_us == INT64_MAX) return std::nullopt;
  return first_us;
}

// Holds FFmpeg's log below errors for a while, unless the user asked for
// more than errors (--verbose).
class QuietLog {
 public:
  QuietLog() : level_(av_log_get_level()) {
    if (level_ <= AV_LOG_ERROR) av_log_set_level(AV_LOG_FATAL);
  }
  ~QuietLog() { av_log_set_level(level_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  const int level_;
};

// Where the last packet ends, read from the file's tail; nothing when the
// input cannot seek there.
std::optional<int64_t> end_time_us(AVFormatContext* input) {
  const int64_t size = input->pb != nullptr ? avio_size(input->pb) : -1;
  if (size <= 0) return std::nullopt;
  const int64_t tail = std::max<int64_t>(0, size - kTailBytes);
  if (av_seek_frame(input, -1, tail, AVSEEK_FLAG_BYTE) < 0) return std::nullopt;
  Packet packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  int64_t end_us = INT64_MIN;
  while (av_read_frame(input, packet.get()) >= 0) {
    const AVStream* stream = input->streams[packet->stream_index];
    if (packet->pts != AV_NOPTS_VALUE) {
      end_us = std::max(end_us, av_rescale_q(packet->pts + std::max<int64_t>(packet->duration, 0),
                                             stream->time_base, kMicroseconds));
    }
    av_packet_unref(packet.get());
  }
  if (end_us == INT64_MIN) return std::nullopt;
  return end_us;
}

bool every_stream_has_a_start(const AVFormatContext* input) {
  if (input->nb_streams == 0) return false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->start_time == AV_NOPTS_VALUE) return false;
  }
  return true;
}

// The first video stream, as the library's probe lists key frames of it.
int first_video_stream(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  }
  return -1;
}

// Reads only the chosen stream, the others skipped by the demuxer.
void read_only(AVFormatContext* input, int stream_index) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) input->streams[i]->discard = AVDISCARD_ALL;
  }
}

bool seek_before(AVFormatContext* input, int stream_index, int64_t at_ms) {
  const AVStream* stream = input->streams[stream_index];
  const int64_t target = av_rescale_q(at_ms, kMilliseconds, stream->time_base);
  return av_seek_frame(input, stream_index, target, AVSEEK_FLAG_BACKWARD) >= 0;
}

// Calls visit(pts_ms) for each key packet of the stream from the current
// position until a packet decodes after until_ms (kUnknown: the end).
template <typename Visit>
bool read_keyframes(AVFormatContext* input, int stream_index, int64_t until_ms, Visit visit,
                    std::string* reason) {
  Packet packet(av_packet_alloc());
  if (!packet) {
    *reason = "out of memory";
    return false;
  }
  const AVRational time_base = input->streams[stream_index]->time_base;
  for (;;) {
    const int read = av_read_frame(input, packet.get());
    if (read == AVERROR_EOF) return true;
    if (read < 0) {
      *reason = error_text(read);
      return false;
    }
    const AVPacket& p = *packet;
    if (p.stream_index == stream_index) {
      // Pictures are shown no earlier than they decode, so past a decode time
      // after the window no later key frame can fall inside it.
      const int64_t decode = p.dts != AV_NOPTS_VALUE ? p.dts : p.pts;
      if (until_ms != kUnknown && decode != AV_NOPTS_VALUE && in_ms(decode, time_base) > until_ms) {
        return true;
      }
      if ((p.flags & AV_PKT_FLAG_KEY) && p.pts != AV_NOPTS_VALUE) visit(in_ms(p.pts, time_base));
    }
    av_packet_unref(packet.get());
  }
}

}  // namespace

std::optional<OpenedInput> open_input(const std::string& path, std::string* reason) {
  OpenedInput result;
  result.interrupt = std::make_unique<InterruptState>();
  InterruptState& interrupt = *result.interrupt;
  interrupt.cancel = stop_flag();
  interrupt.stall_limit_us = kStallLimitUs;
  interrupt.deadline_us = av_gettime_relative() + kOpenLimitUs;
  int error = 0;
  result.guarded = open_guarded_input(path.c_str(), &interrupt, &error);
  if (!result.guarded.context) {
    *reason = error_text(error);
    return std::nullopt;
  }
  interrupt.deadline_us = 0;  // reading on: only a stall ends it
  AVFormatContext* input = result.context();
  result.facts.has_video = first_video_stream(input) >= 0;
  // Containers that state their streams' start times and the duration (MP4)
  // are done; others give their first times in their first packets and,
  // when they do not state their length (MPEG-TS), their end in the last.
  if (every_stream_has_a_start(input) && input->duration != AV_NOPTS_VALUE) {
    set_stated_times(input, result.facts);
    return result;
  }
  const std::optional<int64_t> first_us = first_time_us(input);
  if (first_us) {
    // The parsers start in the middle of a picture group at the tail and
    // after the seek back, and complain of headers they never saw there,
    // which says nothing about the file.
    const QuietLog quiet;
    const std::optional<int64_t> end_us =
        input->duration != AV_NOPTS_VALUE ? std::optional<int64_t>() : end_time_us(input);
    set_read_times(input, *first_us, end_us, result.facts);
    // Back to the start, for a listing that cannot seek.
    avformat_seek_file(input, -1, INT64_MIN, *first_us, *first_us, 0);
    return result;
  }
  // No timestamps in the first packets: let libavformat work them out.
  const int read = find_stream_info_quickly(input);
  if (read < 0) {
    *reason = "no stream info: " + error_text(read);
    return std::nullopt;
  }
  set_stated_times(input, result.facts);
  return result;
}

bool list_keyframes(OpenedInput& opened, int64_t from_ms, int64_t to_ms,
                    std::vector<int64_t>* times_ms, std::string* reason) {
  AVFormatContext* const input = opened.context();
  const int video = first_video_stream(input);
  if (video < 0) return true;
  read_only(input, video);
  seek_before(input, video, from_ms);  // a file that cannot seek is read from its start
  std::vector<int64_t> found;
  const bool read = read_keyframes(
      input, video, to_ms,
      [&](int64_t ms) {
        if (ms >= from_ms && (to_ms == kUnknown || ms <= to_ms)) found.push_back(ms);
      },
      reason);
  if (!read) return false;
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  *times_ms = std::move(found);
  return true;
}

std::optional<int64_t> keyframe_at_or_before(OpenedInput& opened, int64_t at_ms,
                                             std::string* reason) {
  AVFormatContext* const input = opened.context();
  const int video = first_video_stream(input);
  if (video < 0) return std::nullopt;
  read_only(input, video);
  // Some demuxers seek to any packet, not to a key frame: step back until a
  // key frame at or before the time turns up, or the file's start is read.
  for (int64_t step_ms = 0;; step_ms = step_ms == 0 ? kFirstStepBackMs : step_ms * 2) {
    const int64_t seek_ms = at_ms - step_ms;
    const bool from_start = !seek_before(input, video, seek_ms) || step_ms > at_ms * 4 + 1;
    if (from_start) {
      const int64_t first = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
      avformat_seek_file(input, -1, INT64_MIN, first, first, 0);
    }
    std::optional<int64_t> latest;
    const bool read = read_keyframes(
        input, video, at_ms,
        [&](int64_t ms) {
          if (ms <= at_ms && (!latest || ms > *latest)) latest = ms;
        },
        reason);
    if (!read) return std::nullopt;
    if (latest || from_start) return latest;
  }
}

}  // namespace videocut_tool
