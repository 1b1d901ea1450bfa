/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Cuts as jobs, shared by `cut` and `batch`: the checks before anything is
// written, the library's dry run of each cut (its plan, which the progress
// line and --dry-run show), the cuts into partial files and their renaming
// onto the outputs, and what each outcome says.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"
#include "cut_runner.h"
#include "time_text.h"

namespace videocut_tool {

struct Job {
  std::string in;
  std::string out;  // a local path: where the output ends up
  TimeRange range;  // on the tool's clock
  json streams = "all";
  bool file_clock = true;
  // Text subtitles OUT's container cannot hold become its own (SubRip into
  // MP4's timed text) instead of being left out.
  bool convert_subtitles = false;
  // An exact start: "" for a key-frame start, else "auto", "hide" or
  // "encode" (how the pictures before the next key frame are made).
  std::string exact;
  bool overwrite = false;
  // Written straight into a private directory (a join's pieces): no partial
  // file and no check of an existing file.
  bool private_out = false;
  std::string label;  // what the progress line names; OUT when empty
};

enum class JobState { kNotStarted, kPlanned, kDone, kFailed, kCancelled };
const char* job_state_text(JobState state);

struct JobOutcome {
  JobState state = JobState::kNotStarted;
  int exit_code = 0;
  std::string failure;  // the failure line's words, after "videocut: "
  json result;          // the library's result with OUT's name (done or planned)
};

struct JobSettings {
  bool dry_run = false;
  bool print_summaries = true;  // a line, or JSON with --json, per finished job
  bool json_output = false;
  bool summaries_to_stderr = false;  // stdout is taken (--json, -progress pipe:1)
  // One command's ranges are cut only when every one of them passes the
  // checks; a batch's jobs stand each on its own.
  bool all_or_nothing = false;
  RunDisplay display;
};

struct JobsRun {
  std::vector<JobOutcome> outcomes;  // one per job, in order
  int stop_signal = 0;
};

JobsRun run_jobs(const std::vector<Job>& jobs, const JobSettings& settings);

// The library session that cuts a job (its plan, with dry_run).
CutTask task_for(const Job& job, bool dry_run);

// The words of a cut that did not produce its output, and its exit code.
std::string failure_words(const CutOutcome& outcome, const std::string& in, const std::string& out,
                          int* exit_code);

// "videocut: interrupted by SIGINT; ..." on stderr; returns the exit code.
int interrupted(int signal_number);

std::string range_text(const TimeRange& range);

// The path the library is handed to write out_path directly: FFmpeg reads a
// name like "take:2/x.m3u8" as a protocol, so such a relative one gets "./".
std::string library_path_for(const std::string& out_path);

// 0 when out may be written; else the exit code, with *words saying why.
int output_allowed(const std::string& out, const std::string& in, bool overwrite,
                   std::string* words);

}  // namespace videocut_tool
