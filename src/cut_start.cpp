// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding where a cut's copy starts: the seek, the look-ahead to the first
// video packet and, when the seek did not land on a key frame by the start,
// the scan back for one.

#include <algorithm>
#include <optional>
#include <utility>

#include "cut_job.h"
#include "cut_rules.h"
#include "fault_injection.h"

namespace worker {
namespace {

// Packets held while looking for the first video packet after the seek,
// bounded in count and in bytes (large frames of another stream before a
// late video).
constexpr size_t kLookaheadPackets = 1024;
constexpr int64_t kLookaheadBytes = int64_t{32} << 20;
// First step back, in milliseconds, when looking for an earlier key frame.
constexpr int64_t kFirstStepBackMs = 1000;

int64_t input_start_us(const AVFormatContext* input) {
  return input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
}

// Where the input stands for the copy once the start is sought.
enum class Sought {
  kFailed,
  kAtStart,      // a seek took it to the key frame at or before the start
  kWhereOpened,  // nothing has been read since it was opened
};

// Where the input's pictures begin: the later of its start time and its
// video's first timestamp (audio may begin before the video).
int64_t first_picture_us(const CutMedia& media) {
  const int64_t start_us = input_start_us(media.input.get());
  if (media.video_stream < 0) return start_us;
  const AVStream* video = media.input->streams[media.video_stream];
  if (video->start_time == AV_NOPTS_VALUE) return start_us;
  return std::max(start_us, av_rescale_q(video->start_time, video->time_base, kMicroseconds));
}

// With video the seek aims past the start by the probe's rounding (see
// start_end_us); without video the start is exact, and no sample before it
// is read.
int64_t seek_target_us(const CutMedia& media, int64_t start_ms) {
  if (media.video_stream >= 0) return start_end_us(start_ms);
  return ms_to_us_saturated(start_ms);
}

// Where the input ends, in microseconds; nothing when it does not say.
std::optional<int64_t> input_end_us(const AVFormatContext* input) {
  if (input->duration == AV_NOPTS_VALUE || input->duration <= 0) return std::nullopt;
  return input_start_us(input) + input->duration;
}

// A start at or before the input's first picture (a playlist that starts
// after 0) begins the cut at the input's start. Right after the open the
// input stands there, with the packets that reading the stream info
// buffered (at_open): the copy reads on without a seek, which would drop
// those packets and which some demuxers refuse (an HLS playlist, for every
// target before its first packet's time). Later a seek to the input's start
// time takes it there. Any other start is sought; one past the input's end
// that its demuxer refuses to seek to (MP3, beyond the microsecond range)
// is sought at the end, as any start past the end lands there.
Sought seek_for_start(const CutMedia& media, int64_t start_ms, bool at_open) {
  AVFormatContext* input = media.input.get();
  const bool at_input_start = starts_at_input_start(media, start_ms);
  if (at_input_start && at_open) return Sought::kWhereOpened;
  const int64_t target_us = seek_target_us(media, start_ms);
  if (av_seek_frame(input, -1, target_us, AVSEEK_FLAG_BACKWARD) >= 0) {
    return Sought::kAtStart;
  }
  const std::optional<int64_t> end_us = input_end_us(input);
  if (end_us && target_us > *end_us &&
      av_seek_frame(input, -1, *end_us, AVSEEK_FLAG_BACKWARD) >= 0) {
    return Sought::kAtStart;
  }
  if (at_input_start &&
      av_seek_frame(input, -1, input_start_us(input), AVSEEK_FLAG_BACKWARD) >= 0) {
    return Sought::kAtStart;
  }
  return Sought::kFailed;
}

Result seek_to_start(const Session& session, CutMedia& media, bool at_open,
                     Sought* sought = nullptr) {
  if (fault_injected(Step::seek)) return failed(VIDEOCUT_ERROR_SEEK);
  const Sought where = seek_for_start(media, session.start_ms, at_open);
  if (where == Sought::kFailed) return failed(VIDEOCUT_ERROR_SEEK);
  if (sought != nullptr) *sought = where;
  return go_on();
}

// What the look-ahead saw of the first video packet after the seek.
struct Landing {
  bool on_keyframe_by_start = true;       // stays true when no video packet came
  int64_t keyframe_pts = AV_NOPTS_VALUE;  // its pts when it is a key frame
};

// Reads up to the first packet of the video stream, holding every packet
// read so that the copy sees them in order.
Result look_ahead_to_video(const Session& session, CutMedia& media, StartPoint& start,
                           Landing& landing) {
  const AVRational video_base = media.input->streams[media.video_stream]->time_base;
  int64_t held_bytes = 0;
  while (start.lookahead.size() < kLookaheadPackets && held_bytes < kLookaheadBytes) {
    Packet packet(av_packet_alloc());
    if (!packet) return failed(VIDEOCUT_ERROR_OOM);
    if (av_read_frame(media.input.get(), packet.get()) < 0) return go_on();
    if (cancel_requested(session)) return cancelled();
    held_bytes += packet->size;
    const bool is_video = packet->stream_index == media.video_stream;
    if (is_video) {
      landing.on_keyframe_by_start =
          is_key_by_start(packet->flags, packet->pts, video_base, session.start_ms);
      if (is_key_with_pts(packet->flags, packet->pts)) landing.keyframe_pts = packet->pts;
    }
    start.lookahead.push_back(std::move(packet));
    if (is_video) return go_on();
  }
  return go_on();
}

// Reads the video stream from a seek to seek_us on, keeping in *found the
// last key frame at or before the start; from the input's start, the first
// key frame of the stream when none precedes the start.
Result scan_for_keyframe(const Session& session, CutMedia& media, AVPacket* packet, int64_t seek_us,
                         bool from_input_start, KeyframeStart* found) {
  if (av_seek_frame(media.input.get(), -1, seek_us, AVSEEK_FLAG_BACKWARD) < 0) return go_on();
  const AVRational video_base = media.input->streams[media.video_stream]->time_base;
  while (av_read_frame(media.input.get(), packet) >= 0) {
    if (cancel_requested(session)) return cancelled();
    if (packet->stream_index != media.video_stream) {
      av_packet_unref(packet);
      continue;
    }
    const bool none_found = found->pts == AV_NOPTS_VALUE;
    if (is_key_with_pts(packet->flags, packet->pts) &&
        (at_or_before_start(packet->pts, video_base, session.start_ms) ||
         (from_input_start && none_found))) {
      *found = {packet->pts, packet->dts, packet->size, packet->pos, seek_us};
    }
    // Once a packet decodes after the start, no later one can show before it.
    const int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    const bool decodes_after_start =
        order != AV_NOPTS_VALUE && !at_or_before_start(order, video_base, session.start_ms);
    av_packet_unref(packet);
    if (decodes_after_start && (found->pts != AV_NOPTS_VALUE || !from_input_start)) break;
  }
  return go_on();
}

// Steps back from the start by growing amounts, down to the input's start,
// until a key frame at or before the start is found.
Result find_keyframe_before_start(const Session& session, CutMedia& media, AVPacket* packet,
                                  KeyframeStart* found) {
  const int64_t start_us = input_start_us(media.input.get());
  // The first video frame decodes before the input's start time (which is
  // its first shown time), and a seek by decode time to that start lands
  // past it; a target a step earlier lands on it.
  const int64_t before_input_us =
      start_us - av_rescale_q(kFirstStepBackMs, kMilliseconds, kMicroseconds);
  // The step doubles up to the whole range of starts and stops there.
  for (int64_t step_ms = kFirstStepBackMs;;
       step_ms = step_ms > INT64_MAX / 2 ? INT64_MAX : step_ms * 2) {
    int64_t seek_us = stepped_back_us(start_end_us(session.start_ms), step_ms);
    const bool from_input_start = seek_us <= start_us || step_ms == INT64_MAX;
    if (from_input_start) seek_us = std::min(seek_us, before_input_us);
    Result result = scan_for_keyframe(session, media, packet, seek_us, from_input_start, found);
    if (!result.goes_on()) return result;
    if (found->pts != AV_NOPTS_VALUE || from_input_start) return go_on();
  }
}

bool restart_at(CutMedia& media, const KeyframeStart& keyframe) {
  AVFormatContext* input = media.input.get();
  const bool byte_seekable = !(input->iformat->flags & AVFMT_NO_BYTE_SEEK);
  if (keyframe.pos >= 0 && byte_seekable &&
      av_seek_frame(input, media.video_stream, keyframe.pos, AVSEEK_FLAG_BYTE) >= 0) {
    return true;
  }
  return av_seek_frame(input, -1, keyframe.seek_us, AVSEEK_FLAG_BACKWARD) >= 0;
}

}  // namespace

bool starts_at_input_start(const CutMedia& media, int64_t start_ms) {
  return ms_to_us_saturated(start_ms) <= first_picture_us(media);
}

// Seeks to the key frame at or before the start. Some demuxers (MPEG-TS,
// MPEG-PS) seek to any packet at or before the target, not to a key frame:
// then the copy restarts at the last video key frame at or before the
// start, so the output begins with a picture that can be decoded. Inputs
// whose seek lands on a key frame read nothing extra.
Result find_start(const Session& session, Cut& cut) {
  CutMedia& media = cut.media;
  Sought sought = Sought::kAtStart;
  if (Result result = seek_to_start(session, media, !cut.read_before_start, &sought);
      !result.goes_on()) {
    return result;
  }
  if (media.video_stream < 0) return go_on();
  Landing landing;
  if (Result result = look_ahead_to_video(session, media, cut.start, landing); !result.goes_on()) {
    return result;
  }
  // Read from where the input was opened, the start is at or before its
  // first timestamp: nothing earlier can be found, and no seek comes back
  // here (an HLS playlist refuses every target before its first packet), so
  // the packets read ahead are where the copy starts.
  if (landing.on_keyframe_by_start || sought == Sought::kWhereOpened) return go_on();
  cut.start.lookahead.clear();
  cut.start.lookahead_next = 0;
  KeyframeStart keyframe;
  Result result = find_keyframe_before_start(session, media, cut.packet.get(), &keyframe);
  if (!result.goes_on()) return result;
  // The seek's own key frame after the start is the first of the stream
  // when nothing earlier was found; then the seek point stands.
  const bool found_earlier = keyframe.pts != AV_NOPTS_VALUE && keyframe.pts != landing.keyframe_pts;
  if (found_earlier && restart_at(media, keyframe)) {
    cut.start.restart = keyframe;
    return go_on();
  }
  // No key frame to be found: copy from the seek point, as it landed.
  return seek_to_start(session, media, false);
}

}  // namespace worker
