/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The decisions of an exact start as functions of plain numbers and names:
// which way a start between key frames is made, which picture is the first
// one shown, and the encoded head's reorder depth.
#pragma once

#include <cstdint>
#include <cstring>

#include "cut_options.h"
#include "timestamps.h"

extern "C" {
#include <libavutil/mathematics.h>
}

// How a cut started, as its result names it.
enum class StartMode {
  kKeyframe,  // at the key frame at or before the start, as asked
  kCopy,      // exactly, on a key frame: a plain copy
  kHide,      // exactly, the earlier pictures hidden by an edit list
  kEncode,    // exactly, the pictures up to a clean entry point encoded anew
};

inline const char* start_mode_name(StartMode mode) {
  switch (mode) {
    case StartMode::kCopy:
      return "copy";
    case StartMode::kHide:
      return "hide";
    case StartMode::kEncode:
      return "encode";
    default:
      return "keyframe";
  }
}

// The MP4 family of muxers writes an edit list for a track whose first
// timestamps are negative; players that honour it start at 0.
inline bool holds_edit_lists(const char* muxer_name) {
  static constexpr const char* kNames[] = {"mov", "mp4", "ipod", "3gp", "3g2", "psp"};
  for (const char* name : kNames) {
    if (std::strcmp(name, muxer_name) == 0) return true;
  }
  return false;
}

// An exact start between key frames: hidden where the container can hide
// pictures, else encoded.
inline StartMode between_keyframes(ExactChoice choice, bool edit_lists) {
  switch (choice) {
    case ExactChoice::kHide:
      return StartMode::kHide;
    case ExactChoice::kEncode:
      return StartMode::kEncode;
    default:
      return edit_lists ? StartMode::kHide : StartMode::kEncode;
  }
}

// Whether a picture's time, rounded to the millisecond as the probe rounds
// it, lies at or after the start.
inline bool shown_from_start(int64_t pts, AVRational time_base, int64_t start_ms) {
  return pts != AV_NOPTS_VALUE && av_rescale_q(pts, time_base, kMilliseconds) >= start_ms;
}

// A start that names a key frame's listed time is a plain copy.
inline bool on_listed_keyframe(int64_t keyframe_pts, AVRational time_base, int64_t start_ms) {
  return keyframe_pts != AV_NOPTS_VALUE &&
         av_rescale_q(keyframe_pts, time_base, kMilliseconds) == start_ms;
}

// Packets come in decode order, and a picture is never shown before it is
// decoded: once a packet decodes after the best first picture found, no
// later one can show earlier.
inline bool first_picture_settled(int64_t decode_ts, int64_t best_pts) {
  return best_pts != AV_NOPTS_VALUE && decode_ts != AV_NOPTS_VALUE && decode_ts > best_pts;
}

// The head's B-frames for the source's reorder depth, so that the decoder
// keeps one picture buffer across the join: none, one B-frame, or a pyramid
// of three (which reorders by two, as most encoders' defaults do).
struct HeadBFrames {
  int count;
  bool pyramid;
};

inline HeadBFrames head_b_frames(int reorder_depth) {
  if (reorder_depth <= 0) return {0, false};
  if (reorder_depth == 1) return {1, false};
  return {3, true};
}

// The decode time of the CRA picture the copy takes over at. Its leading
// pictures are left out of the copy (the head shows them), so it takes the
// decode slot of the last of them: the head's pictures, which show up to
// just before it, decode before that slot, and the source's next pictures
// keep theirs. Never after the picture's own time.
inline int64_t open_entry_dts(int64_t dts, int64_t pts, int64_t last_leading_dts) {
  if (dts == AV_NOPTS_VALUE || last_leading_dts == AV_NOPTS_VALUE || last_leading_dts <= dts) {
    return dts;
  }
  return pts != AV_NOPTS_VALUE && last_leading_dts > pts ? pts : last_leading_dts;
}
