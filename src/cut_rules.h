/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The decisions a cut makes about its end and about each packet, as
// functions of plain numbers: timestamps in their own time base, packet
// flags and sizes. The worker reads the numbers out of FFmpeg's records and
// applies the answers; these rules never see a file.
#pragma once

#include <cstdint>
#include <optional>

#include "timestamps.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

// ---- The end ----

struct SettledEnd {
  int64_t total_ms;         // the input's duration, 0 when unknown
  int64_t reported_end_ms;  // the end the session reports
  int64_t end_bound_ms;     // the end the copy stops at; 0 or less: no end
};

// Settles the end on the input's own timestamp scale, which starts at the
// input's start time: an end at or past the input's end means "to the end"
// and copies everything, so a duration that is a little short loses nothing.
inline SettledEnd settle_end(int64_t duration_us, int64_t start_time_us, int64_t requested_ms) {
  if (duration_us == AV_NOPTS_VALUE) {
    const int64_t end_ms = requested_ms < 0 ? 0 : requested_ms;
    return {0, end_ms, end_ms};
  }
  const int64_t total_ms = duration_us / 1000;
  const int64_t start_ms = start_time_us == AV_NOPTS_VALUE
                               ? 0
                               : av_rescale_q(start_time_us, kMicroseconds, kMilliseconds);
  const int64_t input_end_ms = start_ms + total_ms;
  if (requested_ms < 0 || (duration_us >= 1000 && requested_ms >= input_end_ms)) {
    return {total_ms, input_end_ms, 0};
  }
  return {total_ms, requested_ms, requested_ms};
}

// A packet's time in milliseconds on the input's scale; -1 without a pts.
inline int64_t input_time_ms(int64_t pts, AVRational time_base) {
  return pts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pts, time_base, kMilliseconds);
}

inline bool is_past_end(int64_t time_ms, int64_t end_bound_ms) {
  return time_ms >= 0 && end_bound_ms > 0 && time_ms >= end_bound_ms;
}

// The clock all streams are shifted by is the first timed packet of the
// moving pictures; without them, of any stream but a still.
inline bool sets_clock(bool input_has_moving_video, bool is_the_video_stream, bool is_still) {
  return input_has_moving_video ? is_the_video_stream : !is_still;
}

// Moving pictures end a cut; without them, any stream but a still does.
inline bool ends_cut(bool input_has_moving_video, bool is_moving_video, bool is_still) {
  return input_has_moving_video ? is_moving_video : !is_still;
}

// With pictures reordered (B-frames), pictures shown before the end can
// follow in file order the first one shown at or past it, and can refer to
// such later pictures. The copy reads on past the first picture at or past
// the end until decode order passes the end: no later picture can show
// before it then, as none shows before it decodes. Bounded by the most
// pictures a decoder holds (16 frames, 32 fields), and a little.
constexpr size_t kEndTailPacketLimit = 40;

// Whether a video packet ends the reading past the end: it decodes at or
// past the end.
inline bool decodes_past_end(int64_t dts, AVRational time_base, int64_t end_bound_ms) {
  return dts != AV_NOPTS_VALUE && is_past_end(input_time_ms(dts, time_base), end_bound_ms);
}

// A picture read past the first one at or past the end is copied when it
// shows before the end; one that shows at or past it is copied when a
// picture shown before the end follows it in decode order (it may be one of
// its references). Packets
// without a time are not known to show before the end.
inline bool shows_before_end(int64_t pts, AVRational time_base, int64_t end_bound_ms) {
  return pts != AV_NOPTS_VALUE && !is_past_end(input_time_ms(pts, time_base), end_bound_ms);
}

// ---- The start ----

// A start names a millisecond, and the probe lists a key frame at its time
// rounded to the nearest millisecond: a key frame it lists at the start may
// lie up to half a millisecond later, and one it lists a millisecond later
// may lie up to half a millisecond earlier. So the start's tests compare the
// rounded time, and the seek aims at the half millisecond after the start;
// a key frame the seek finds that rounds past the start is scanned back from.
constexpr int64_t kStartSeekSlackUs = 500;

// The seek target of a start with video; saturates for starts beyond any
// time in microseconds.
inline int64_t start_end_us(int64_t start_ms) {
  constexpr int64_t kLargestMs = (INT64_MAX - kStartSeekSlackUs) / 1000;
  if (start_ms > kLargestMs) return INT64_MAX;
  if (start_ms < -kLargestMs) return INT64_MIN;
  return start_ms * 1000 + kStartSeekSlackUs;
}

// A seek target step_ms before from_us, saturating.
inline int64_t stepped_back_us(int64_t from_us, int64_t step_ms) {
  const int64_t step_us = step_ms > INT64_MAX / 1000 ? INT64_MAX : step_ms * 1000;
  return from_us < INT64_MIN + step_us ? INT64_MIN : from_us - step_us;
}

// Whether a timestamp, rounded to the millisecond as the probe rounds it,
// lies at or before the asked start.
inline bool at_or_before_start(int64_t ts, AVRational time_base, int64_t start_ms) {
  return ts != AV_NOPTS_VALUE && av_rescale_q(ts, time_base, kMilliseconds) <= start_ms;
}

// The seek landed well when the first video packet after it is a key frame
// shown at or before the start: some demuxers seek by decode time and land
// on a key frame that is shown after it.
inline bool is_key_by_start(int flags, int64_t pts, AVRational time_base, int64_t start_ms) {
  return is_key_with_pts(flags, pts) && at_or_before_start(pts, time_base, start_ms);
}

// What the copy does with a video packet after it restarted at a key frame
// it scanned for.
enum class RestartVideo {
  kDrop,               // before the key frame, or shown before it: it cannot be decoded
  kTakeScannedStamps,  // the key frame itself, its timestamps as scanned
  kStart,              // a key frame at or after it: the copy starts here
  kKeep,               // after the start, shown at or after the key frame
};

// The scanned key frame is known by its size and its pts (which a byte seek
// can leave the demuxer without, as MPEG-PS does). Once the copy started,
// pictures that show before the key frame (leading pictures of an open
// group) are dropped too.
inline RestartVideo restart_video(int flags, int size, int64_t pts, int keyframe_size,
                                  int64_t keyframe_pts, bool started) {
  if (started) {
    return pts != AV_NOPTS_VALUE && pts < keyframe_pts ? RestartVideo::kDrop : RestartVideo::kKeep;
  }
  const bool is_key = flags & AV_PKT_FLAG_KEY;
  if (is_key && size == keyframe_size && (pts == AV_NOPTS_VALUE || pts == keyframe_pts)) {
    return RestartVideo::kTakeScannedStamps;
  }
  if (is_key_with_pts(flags, pts) && pts >= keyframe_pts) return RestartVideo::kStart;
  return RestartVideo::kDrop;
}

// A picture of the moving pictures that shows before the first one copied
// (the key frame the cut starts at) is a leading picture of an open group:
// it refers to pictures before the cut, so it cannot be decoded and is
// dropped, whatever the input's container.
inline bool is_leading_picture(int64_t pts, int64_t first_pts) {
  return pts != AV_NOPTS_VALUE && first_pts != AV_NOPTS_VALUE && pts < first_pts;
}

// ---- Timestamps of a copied packet ----

// A timestamp moved by a stream's shift; a missing one, or one without a
// shift yet, stays as it is. Damaged files give timestamps near the ends of
// the range, so the move saturates (never to AV_NOPTS_VALUE) instead of
// overflowing.
inline int64_t shifted(int64_t ts, int64_t shift) {
  if (ts == AV_NOPTS_VALUE || shift == AV_NOPTS_VALUE) return ts;
  int64_t moved = 0;
  if (__builtin_sub_overflow(ts, shift, &moved)) return shift < 0 ? INT64_MAX : INT64_MIN + 1;
  return moved == AV_NOPTS_VALUE ? INT64_MIN + 1 : moved;
}

// Where a packet shown at pts for duration ends, saturating as shifted does.
inline int64_t ends_at(int64_t pts, int64_t duration) {
  int64_t end = 0;
  if (__builtin_add_overflow(pts, duration > 0 ? duration : 0, &end)) return INT64_MAX;
  return end;
}

// What the copy does with a packet that the common shift puts before 0.
enum class BeforeZero {
  kKeep,         // at or after 0, without a pts, or of the stream that set the clock
  kStartAtZero,  // the audio packet that straddles 0
  kDrop,
};

// The stream that set the clock keeps every packet from its start (its
// leading pictures included); of the others, only a packet that may
// straddle 0 (audio) and is still playing there stays, moved to 0.
inline BeforeZero place_before_zero(int64_t pts, int64_t duration, bool sets_clock,
                                    bool kept_if_straddling) {
  if (pts == AV_NOPTS_VALUE || pts >= 0 || sets_clock) return BeforeZero::kKeep;
  if (kept_if_straddling && duration > 0 && ends_at(pts, duration) > 0)
    return BeforeZero::kStartAtZero;
  return BeforeZero::kDrop;
}

struct CueTiming {
  int64_t pts;
  int64_t dts;
  int64_t duration;
};

// A cue that starts before the cut starts at 0, shortened by as much; one
// that has ended by then is dropped (no value).
inline std::optional<CueTiming> clipped_cue(CueTiming cue) {
  if (cue.pts == AV_NOPTS_VALUE || cue.pts >= 0) return cue;
  const int64_t end = cue.pts + cue.duration;
  if (cue.duration <= 0 || end <= 0) return std::nullopt;
  return CueTiming{0, cue.dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : 0, end};
}

// A cue read before the seek may show at the start: it began at or before
// the start and lasts until at least lookback_ms before it (the key frame
// the cut starts at lies before the start, by less than that).
inline bool cue_may_show_at_start(int64_t pts, int64_t duration, AVRational time_base,
                                  int64_t start_ms, int64_t lookback_ms) {
  if (pts == AV_NOPTS_VALUE || duration <= 0 || !at_or_before_start(pts, time_base, start_ms)) {
    return false;
  }
  return input_time_ms(ends_at(pts, duration), time_base) > start_ms - lookback_ms;
}

// An audio packet that straddles 0 starts there whole: pts and dts move on
// together and it keeps its duration.
inline CueTiming started_at_zero(CueTiming packet) {
  const int64_t move = -packet.pts;
  return {0, packet.dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet.dts + move, packet.duration};
}

// ---- Chapters ----

struct Span {
  int64_t start;
  int64_t end;
};

// A chapter on the output's time line, all in the chapter's time base:
// shifted by the cut's offset and clipped to the cut, from 0 to cut_end
// (the cut's end on the input's scale, INT64_MAX for none); no value when
// the chapter lies outside the cut.
inline std::optional<Span> chapter_in_range(Span chapter, int64_t offset, int64_t floor,
                                            int64_t cut_end);

inline std::optional<Span> chapter_in_cut(Span chapter, int64_t offset, int64_t cut_end) {
  return chapter_in_range(chapter, offset, 0, cut_end);
}

// The same for a range of a join, which begins at floor on the output.
inline std::optional<Span> chapter_in_range(Span chapter, int64_t offset, int64_t floor,
                                            int64_t cut_end) {
  // Damaged files give times near the ends of the range: the moves saturate.
  const auto minus = [](int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? INT64_MAX : INT64_MIN;
    return difference;
  };
  const int64_t start = minus(chapter.start, offset);
  const int64_t end = minus(chapter.end, offset);
  const int64_t length = cut_end == INT64_MAX ? INT64_MAX : minus(cut_end, offset);
  if (end <= floor || start >= length) return std::nullopt;
  return Span{start < floor ? floor : start, end > length ? length : end};
}

struct Stamps {
  int64_t pts;
  int64_t dts;
};

// Muxers refuse a dts that does not increase (or, for some, that decreases)
// and a pts below its dts; a single glitch in a joined or damaged file would
// fail the whole cut. Well-formed timestamps pass unchanged. last_dts is the
// stream's previous written dts, AV_NOPTS_VALUE before the first.
inline Stamps increasing_stamps(Stamps stamps, int64_t last_dts, bool equal_dts_allowed) {
  if (stamps.dts == AV_NOPTS_VALUE) return stamps;
  if (last_dts != AV_NOPTS_VALUE &&
      (stamps.dts < last_dts || (stamps.dts == last_dts && !equal_dts_allowed))) {
    stamps.dts = last_dts + 1;
  }
  if (stamps.pts != AV_NOPTS_VALUE && stamps.pts < stamps.dts) stamps.pts = stamps.dts;
  return stamps;
}

// Decode times for pictures that come without one, guessed as FFmpeg's
// muxers guess them: with pictures shown up to `depth` later than they
// decode, a picture decodes at the earliest of the latest depth + 1 times
// shown. restart() forgets the pictures seen.
class DecodeTimeGuess {
 public:
  static constexpr int kMostDepth = 16;

  void set_depth(int depth) {
    depth_ = depth < 0 ? 0 : (depth > kMostDepth ? kMostDepth : depth);
    restart();
  }
  int depth() const { return depth_; }
  void restart() {
    for (int64_t& time : shown_) time = AV_NOPTS_VALUE;
  }
  int64_t next(int64_t pts, int64_t duration) {
    shown_[0] = pts;
    for (int i = 1; i <= depth_ && shown_[i] == AV_NOPTS_VALUE; ++i) {
      shown_[i] = pts + (i - depth_ - 1) * duration;
    }
    for (int i = 0; i < depth_ && shown_[i] > shown_[i + 1]; ++i) {
      const int64_t later = shown_[i];
      shown_[i] = shown_[i + 1];
      shown_[i + 1] = later;
    }
    return shown_[0];
  }

 private:
  int depth_ = 0;
  int64_t shown_[kMostDepth + 1] = {};
};

// Subtitle cues may share a dts; other streams only where the muxer says so.
inline bool equal_dts_allowed(bool muxer_accepts_equal_dts, bool is_subtitle) {
  return muxer_accepts_equal_dts || is_subtitle;
}
