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
};
