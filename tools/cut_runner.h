/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Runs cuts as library sessions in its slots, shows their progress and
// collects each outcome. Times here are on the clock the sessions' options
// choose, in milliseconds.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "time_text.h"

namespace videocut_tool {

class ProgressReport;

struct CutTask {
  std::string in_path;     // what the library reads
  std::string out_path;    // what the library is handed to write
  std::string write_path;  // the local file that is, for its size; "" for none
  std::string label;       // what the progress line names
  std::string options;     // videocut_start_with's options
  int64_t from_ms = 0;
  int64_t to_ms = -1;  // -1: to the end of the input
  // The output's span as a dry run found it (or the input's end alone),
  // for the progress line; -1 where not known.
  int64_t span_start_ms = -1;
  int64_t span_end_ms = -1;
};

struct CutOutcome {
  bool started = false;
  int state = 0;                      // the session's final state
  int start_refusal = 0;              // videocut_start_with's code when it refused the cut
  std::string refusal_text;           // and its reason
  std::string result_json;            // the library's result text
  std::string failure;                // the library's failure text of a failed cut
  std::string reason;                 // the system's or FFmpeg's words for it, if any
  int64_t largest_partial_bytes = 0;  // the most the written file held while it was written
};

struct CutRun {
  std::vector<CutOutcome> outcomes;  // one per task, in order
  int stop_signal = 0;               // the signal that cancelled the run, 0 when none
};

// How a run shows itself.
struct RunDisplay {
  bool stats = true;                 // the live lines on stderr (-nostats: none)
  bool one_line = false;             // one line for all the cuts (a batch)
  std::string one_line_label;        // what that line names
  ProgressReport* report = nullptr;  // -progress, or nullptr
};

// SIGPIPE is ignored from now on: a write to a closed pipe stops the run as
// a stop signal does (see flush_or_stop). SIGINT, SIGTERM and SIGHUP end
// the tool at once until hold_stop_signals(), which a command calls before it
// makes its first file; from then on they only raise a flag and silence
// FFmpeg, so a read cut short says nothing; run_cuts then cancels every
// running cut, and callers check stopped() between steps.
void catch_stop_signals();
void hold_stop_signals();
int stopped();
// The sign a closed pipe gives instead of a signal.
constexpr int kClosedPipe = SIGPIPE;

// Flushes stream; a pipe closed at the other end stops the run like a stop
// signal, as a pipe that gives up on the tool gives up on its cut.
void flush_or_stop(FILE* stream);

// FFmpeg's log level as the user chose it (errors only by default).
void set_log_level(int level);

// Runs every task, as many at once as the library has slots, the rest queued
// in order. A stop signal cancels the running ones and starts no more.
CutRun run_cuts(const std::vector<CutTask>& tasks, const RunDisplay& display);

}  // namespace videocut_tool
