/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The record of a cut's exact start: how it is made, the first picture it
// shows and, for an encoded start, the head's encoder. The phases that fill
// and use it are declared with the others in cut_job.h.
#pragma once

#include <cstdint>

#include "exact_rules.h"
#include "head_encoder.h"

struct ExactStart {
  StartMode mode = StartMode::kKeyframe;
  // The first picture shown, in the video stream's time base; the clock's
  // 0 for hidden and encoded starts.
  int64_t first_pts = AV_NOPTS_VALUE;
  bool joined = false;  // the copy has taken over from the encoded head
  HeadEncoder head;
  // An HEVC CRA picture the copy takes over at, held while the head decodes
  // the leading pictures that follow it (they show before it, so the head
  // encodes them too), with the decode time of the last of them.
  Packet open_entry;
  int64_t open_entry_pts = AV_NOPTS_VALUE;
  int64_t last_leading_dts = AV_NOPTS_VALUE;
};
