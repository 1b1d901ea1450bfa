/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The record of one session slot, shared by the boundary (which fills and
// reads it) and the cut worker (which writes its progress and outcome).
#pragma once

#include <atomic>
#include <cstdint>

#include "videocut.h"

constexpr size_t kPathCapacity = 1200;
// Longest accepted path; one byte less than the buffer strictly needs.
constexpr size_t kMaxPathLength = VIDEOCUT_MAX_PATH_LENGTH;
constexpr size_t kErrorCapacity = 256;
constexpr size_t kProgressCapacity = 512;
constexpr size_t kReasonCapacity = 256;
constexpr size_t kChoiceCapacity = 1024;
constexpr size_t kRangesCapacity = 8192;
// Holds the longest result text: an escaped path may take six times the
// path's bytes (see json_escape); a session with options adds its choice of
// streams and a join's ranges.
constexpr size_t kResultCapacity = 8192 + kChoiceCapacity + kRangesCapacity;

struct WorkerLaunch;
struct CutOptions;

// Fields written by one thread and read by another are atomic: relaxed for
// the counters and cancel; state is stored with release order last on every
// exit, so a reader that loads a final state with acquire order also sees
// error, out_size and elapsed_ms. in_use is stored with release order at the
// end of a start and loaded with acquire order by every call that accepts an
// id, so a call on another thread that sees the slot in use also sees the
// start's writes to it.
struct Session {
  std::atomic<int32_t> in_use;
  std::atomic<int32_t> state;
  std::atomic<int32_t> cancel;
  char in_path[kPathCapacity];
  char out_path[kPathCapacity];
  // The start on the input's clock: as asked, or on the file's clock until
  // the worker knows where the file starts.
  std::atomic<int64_t> start_ms;
  int64_t requested_start_ms;  // as the host asked, on its clock
  // Added to the host's times to put them on the input's clock; taken off
  // every reported time. 0 on the input's own clock.
  std::atomic<int64_t> clock_offset_ms;
  std::atomic<int64_t> end_ms;
  // A join's progress runs over its ranges' sum, span_ms, and processed_ms
  // is then a time of the output; 0 for a plain cut.
  std::atomic<int64_t> span_ms;
  std::atomic<int64_t> processed_ms;
  std::atomic<int64_t> total_ms;
  std::atomic<int64_t> packets;
  std::atomic<int64_t> actual_start_ms;
  std::atomic<int32_t> start_mode;            // a StartMode
  std::atomic<int64_t> encoded_pictures;      // of an exact start's head and end
  std::atomic<int64_t> encoded_end_pictures;  // of an exact end
  std::atomic<int64_t> out_size;
  std::atomic<int64_t> elapsed_ms;
  char error[kErrorCapacity];
  char reason[kReasonCapacity];  // the system's or FFmpeg's words for a failure
  // "streams":[..],"left_out":[..] of a session started with options.
  char choice_json[kChoiceCapacity];
  // "ranges":[..] of a join, on the input's clock.
  char ranges_json[kRangesCapacity];
  char progress_json[kProgressCapacity];
  char result_json[kResultCapacity];
  WorkerLaunch* worker;
  const CutOptions* options;  // owned by the slot; nullptr for videocut_start
};

// The latest time in milliseconds that has a microsecond value.
constexpr int64_t kLatestMicrosecondMs = INT64_MAX / 1000;

// Milliseconds in microseconds; a time past the microsecond range becomes
// the largest microsecond time (past the end of any input), never wraps.
constexpr int64_t ms_to_us_saturated(int64_t ms) {
  if (ms > kLatestMicrosecondMs) return INT64_MAX;
  if (ms < -kLatestMicrosecondMs) return -INT64_MAX;
  return ms * 1000;
}

inline int64_t load(const std::atomic<int64_t>& field) {
  return field.load(std::memory_order_relaxed);
}
inline void store(std::atomic<int64_t>& field, int64_t value) {
  field.store(value, std::memory_order_relaxed);
}
