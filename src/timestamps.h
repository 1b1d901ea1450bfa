/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Timestamp facts the probe and the cut share: the time bases converted
// through by value, and what counts as a key packet with a time.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

constexpr AVRational kMilliseconds = {1, 1000};
constexpr AVRational kMicroseconds = {1, 1000000};

// The packets the probe lists as key frames and a cut can start on.
inline bool is_key_with_pts(int flags, int64_t pts) {
  return (flags & AV_PKT_FLAG_KEY) && pts != AV_NOPTS_VALUE;
}
