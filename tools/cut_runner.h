/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Runs cuts as library sessions in its slots, shows their progress and
// collects each outcome. Times here are on the library's clock (the input's
// own timestamps), in milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "time_text.h"

namespace videocut_tool {

struct CutTask {
  std::string in_path;     // what the library reads
  std::string write_path;  // what the library writes: a partial file
  std::string label;       // what the progress line names
  int64_t from_ms = 0;
  int64_t to_ms = -1;         // -1: to the end of the input
  int64_t input_end_ms = -1;  // where the input ends, -1 when not known
};

struct CutOutcome {
  bool started = false;
  int state = 0;                      // the session's final state
  int start_refusal = 0;              // videocut_start's code when it refused the cut
  std::string result_json;            // the library's result text
  std::string failure;                // the library's failure text of a failed cut
  int64_t largest_partial_bytes = 0;  // the most the partial file held while it was written
};

struct CutRun {
  std::vector<CutOutcome> outcomes;  // one per task, in order
  int stop_signal = 0;               // the signal that cancelled the run, 0 when none
};

// SIGINT, SIGTERM and SIGHUP only raise a flag from now on; run_cuts then
// cancels every running cut, and callers check stopped() between steps.
void catch_stop_signals();
int stopped();
// Set from the signal handler too, for FFmpeg's interrupt callback.
const std::atomic<int32_t>* stop_flag();

// Runs every task, as many at once as the library has slots, the rest queued
// in order. A stop signal cancels the running ones and starts no more.
CutRun run_cuts(const std::vector<CutTask>& tasks);

}  // namespace videocut_tool
