/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The record of a cut's exact end where the container cannot hide the
// pictures past the end that pictures before it need: the copy hands the
// video over at the last key frame before the end, and the pictures from
// there to the end are decoded and encoded anew. The phases that fill and
// use it are declared with the others in cut_job.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "head_encoder.h"

extern "C" {
#include <libavutil/avutil.h>
}

struct ExactEnd {
  // What the reading before the start found, in the video's time base.
  bool planned = false;                      // a picture past the end would be written
  int64_t handover_pts = AV_NOPTS_VALUE;     // the last key frame before the end
  int64_t decode_from_pts = AV_NOPTS_VALUE;  // it, or the key frame before an open group
  int64_t first_pts = AV_NOPTS_VALUE;        // the first picture the end shows
  int64_t last_copied_dts = AV_NOPTS_VALUE;  // of the packet before the handover
  int64_t planned_pictures = 0;              // shown from the handover up to the end
  // A clean entry point after the start and before the handover: an
  // encoded head hands over to the copy before the end's pictures begin.
  bool clean_before_handover = false;
  // The cut's settled choice and how far it got.
  bool encoded = false;
  bool head_ends = false;    // an encoded head goes on to the end and ends it
  bool decoding = false;     // the key frame decoding begins at was read
  bool handed_over = false;  // the copy stopped; the end's pictures are encoded
  size_t past_end_read = 0;  // packets read past the end without a decode time
  int64_t pictures_sent = 0;
  HeadEncoder coder;
};
