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
// Holds the longest result text: an escaped path may take six times the
// path's bytes (see json_escape).
constexpr size_t kResultCapacity = 8192;

struct WorkerLaunch;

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
  int64_t start_ms;
  std::atomic<int64_t> end_ms;
  std::atomic<int64_t> processed_ms;
  std::atomic<int64_t> total_ms;
  std::atomic<int64_t> packets;
  std::atomic<int64_t> actual_start_ms;
  std::atomic<int64_t> out_size;
  std::atomic<int64_t> elapsed_ms;
  char error[kErrorCapacity];
  char progress_json[kProgressCapacity];
  char result_json[kResultCapacity];
  WorkerLaunch* worker;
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
