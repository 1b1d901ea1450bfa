// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cut_command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cut_jobs.h"
#include "cut_runner.h"
#include "exit_codes.h"
#include "media_facts.h"
#include "output_files.h"
#include "progress_report.h"
#include "time_text.h"
#include "videocut.h"

namespace videocut_tool {
namespace {

// ---- What is asked ----------------------------------------------------

// "out.mp4" numbered for the n-th of several ranges: out-2.mp4.
std::string numbered_output(const std::string& out_path, int number) {
  // The number goes between the stem and the extension, so the extension must be the very end of
  // the path for the length taken off to be right. Without an extension the number simply ends the
  // name.
  const std::string extension = extension_of(out_path);
  std::string numbered = out_path.substr(0, out_path.size() - extension.size());
  numbered += '-';
  numbered += std::to_string(number);
  numbered += extension;
  return numbered;
}

// The single range of --from, --to and --duration.
std::optional<TimeRange> single_range(const Arguments& arguments, std::string* error) {
  // A start is required, while the end may be left out and then stays open.
  if (!arguments.has("--from")) {
    *error = "cut needs --from T or --range A-B";
    return std::nullopt;
  }
  if (arguments.has("--to") && arguments.has("--duration")) {
    *error = "use either --to or --duration, not both";
    return std::nullopt;
  }
  const std::optional<int64_t> from = time_argument(arguments, "--from", error);
  const std::optional<int64_t> to = time_argument(arguments, "--to", error);
  const std::optional<int64_t> duration = time_argument(arguments, "--duration", error);
  // One check serves all three times. It must come before *from is read: --from was given, so with
  // no error its value is known to be there.
  if (!error->empty()) return std::nullopt;
  // Times are in microseconds. A start of 10 s with a duration of 5 s gives 10000000 to 15000000;
  // with neither --to nor --duration the end stays kNoEnd.
  TimeRange range{*from, kNoEnd};
  if (to) range.to_us = *to;
  if (duration) range.to_us = *from + *duration;
  return range;
}

// A range paired with the file it is cut to, before streams and other options are added to make a
// Job.
struct RangeCut {
  TimeRange range;
  std::string out_path;
};

// The ranges a command line asks for; empty with *error set when it is wrong.
std::vector<RangeCut> requested_cuts(const Arguments& arguments, std::string* error) {
  // Needs two positional arguments, which cut_command has checked before it calls this.
  const std::string& out = arguments.positional[1];
  std::vector<RangeCut> pieces;
  if (!arguments.ranges.empty()) {
    if (arguments.has("--from") || arguments.has("--to") || arguments.has("--duration")) {
      *error = "use either --from/--to or --range, not both";
      return {};
    }
    int number = 0;
    for (const std::string& text : arguments.ranges) {
      const std::optional<TimeRange> range = parse_range(text);
      if (!range) {
        *error = "bad range '" + text + "': write A-B or A-, where " + kTimeRule;
        return {};
      }
      // Numbers start at 1, and a single --range is numbered as well: out.mp4 becomes out-1.mp4.
      // For a join these names go unused, since its output is OUT itself.
      pieces.push_back({*range, numbered_output(out, ++number)});
    }
  } else {
    if (arguments.has("--join")) {
      *error = "--join joins ranges given with --range";
      return {};
    }
    const std::optional<TimeRange> range = single_range(arguments, error);
    if (!range) return {};
    pieces.push_back({*range, out});
  }
  for (const RangeCut& piece : pieces) {
    // Applies to both ways of giving a range. An end equal to the start is refused too, so a
    // duration of 0 ends here; an open end has nothing to compare.
    if (piece.range.to_us != kNoEnd && piece.range.to_us <= piece.range.from_us) {
      *error = "the end " + clock_text(end_ms_of(piece.range.to_us)) + " is not after the start " +
               clock_text(start_ms_of(piece.range.from_us));
      return {};
    }
  }
  return pieces;
}

// Jobs cut short by a signal are skipped in the loop, and the code for that signal is weighed once
// at the end. A job that failed with a higher code still decides the result.
int highest_exit_code(const JobsRun& run) {
  int code = kExitOk;
  for (const JobOutcome& outcome : run.outcomes) {
    if (outcome.exit_code != kExitInterrupted) code = std::max(code, outcome.exit_code);
  }
  if (run.stop_signal != 0) return std::max(code, interrupted(run.stop_signal));
  return code;
}

// ---- Joining ------------------------------------------------------------
// A join is one session of the library: its ranges, in order, cut into OUT
// in one pass (the "ranges" option), the streams and clock as a cut's.

// The join's session: the first range's, with every range in its options.
CutTask join_task(const std::vector<Job>& ranges, const std::string& out, bool dry_run) {
  // The first range supplies the input, streams and other options for the whole join, so the list
  // must not be empty.
  CutTask task = task_for(ranges[0], dry_run);
  json list = json::array();
  for (const Job& range : ranges) {
    // Going through task_for gives each range the same millisecond times that a separate cut of it
    // would get.
    const CutTask piece = task_for(range, false);
    list.push_back(json::array({piece.from_ms, piece.to_ms}));
  }
  // The options travel as JSON text, so they are parsed, extended and written out again. Two
  // ranges give "ranges": [[0,5000],[60000,65000]], in the order they were asked for.
  json options = json::parse(task.options);
  options["ranges"] = list;
  task.options = options.dump();
  // The task's own span is opened to the whole input, because the times to cut are now in the
  // "ranges" option.
  task.from_ms = 0;
  task.to_ms = kNoEnd;
  task.label = out;
  return task;
}

// How long the joined output runs, from the library's plan of the join: the
// progress line's span. kUnknown when the plan failed (the join then says
// why).
int64_t planned_length_ms(const std::vector<Job>& ranges, const std::string& out) {
  // Runs the same join task as a dry run, with a display that has no progress report, just to
  // learn the times.
  const CutRun run =
      run_cuts({join_task(ranges, out, true)}, RunDisplay{false, false, "", nullptr});
  if (run.outcomes.empty() || run.outcomes[0].state != VIDEOCUT_DONE) return kUnknown;
  const json plan = json::parse(run.outcomes[0].result_json, nullptr, false);
  int64_t length_ms = 0;
  for (const json& range : plan.value("ranges", json::array())) {
    // Lengths count from the actual starts: 4800 to 10000 and 60000 to 65000 give 5200 + 5000 =
    // 10200 ms. A range whose end lies before its start adds 0 rather than shortening the sum.
    length_ms += std::max<int64_t>(
        0, value_or<int64_t>(range, "end_ms", 0) - value_or<int64_t>(range, "actual_start_ms", 0));
  }
  return length_ms;
}

// Checks that OUT may be written, plans the length, cuts into a partial file and then publishes
// that under the final name. OUT is thus not touched by a join that fails or is stopped midway.
int cut_joined(const std::vector<Job>& ranges, const std::string& out,
               const JobSettings& settings) {
  std::string words;
  if (const int code = output_allowed(out, ranges[0].in, ranges[0].overwrite, &words); code != 0) {
    std::fprintf(stderr, "videocut: %s\n", words.c_str());
    return code;
  }
  const int64_t length_ms = planned_length_ms(ranges, out);
  hold_stop_signals();  // the partial file is made from here on
  std::string reason;
  std::string partial = make_partial_file(out, &reason);
  if (partial.empty()) {
    std::fprintf(stderr, "videocut: cannot write %s: %s\n", out.c_str(), reason.c_str());
    return kExitCutFailed;
  }
  // Its destructor removes the partial file on each return below, including a stop or a failed
  // cut. After a successful publish the file has been renamed, so unlink finds nothing and its
  // result is ignored.
  struct PartialFile {
    std::string path;
    ~PartialFile() { unlink(path.c_str()); }
  } leftover{partial};

  CutTask join = join_task(ranges, out, false);
  // The "file:" prefix makes FFmpeg take the rest as a plain path even when it contains a colon;
  // write_path holds the same path without it.
  join.out_path = "file:" + partial;
  join.write_path = partial;
  join.span_start_ms = 0;
  // The progress is measured against the joined length, not the input's; it is kUnknown when the
  // plan failed.
  join.span_end_ms = length_ms;
  const CutRun joined = run_cuts({join}, settings.display);
  // A stop is handled before the outcome is looked at, so it returns the signal's code and prints
  // no failure line.
  if (joined.stop_signal != 0) return interrupted(joined.stop_signal);
  const CutOutcome& outcome = joined.outcomes[0];
  if (outcome.state != VIDEOCUT_DONE) {
    // failure_words can change this code through the pointer, so it must be called before the
    // return.
    int code = kExitCutFailed;
    std::fprintf(stderr, "videocut: %s\n",
                 failure_words(outcome, ranges[0].in, out, &code).c_str());
    return code;
  }
  // Overwriting is checked again here, because a file may have appeared at OUT while the cut was
  // running.
  if (!publish(partial, out, ranges[0].overwrite, &reason)) {
    std::fprintf(stderr, "videocut: cannot write %s: %s\n", out.c_str(), reason.c_str());
    // Compares the wording of the reason, so a change to that text in publish would also change
    // the exit code.
    return reason == "already exists" ? kExitUsage : kExitCutFailed;
  }
  json result = json::parse(outcome.result_json, nullptr, false);
  // A result that can't be parsed becomes an empty object: the output is already in place, so the
  // join still succeeds and the summary shows 0 for the missing numbers.
  if (!result.is_object()) result = json::object();
  // The session wrote to the partial file, so the final name is put in its place.
  result["out_path"] = out;
  if (settings.json_output) std::printf("%s\n", result.dump().c_str());
  // The readable line goes to stderr whenever stdout carries JSON or progress.
  std::fprintf(settings.json_output || settings.summaries_to_stderr ? stderr : stdout,
               "%s: %" PRId64 " bytes, %zu ranges joined, %" PRId64 " packets\n", out.c_str(),
               value_or<int64_t>(result, "out_size_bytes", 0), ranges.size(),
               value_or<int64_t>(result, "packets_written", 0));
  return kExitOk;
}

}  // namespace

// Shared by cut and batch. The report belongs to the caller, is opened here if progress was asked
// for, and must live as long as the returned settings.
std::optional<JobSettings> job_settings(const Arguments& arguments, ProgressReport* report,
                                        std::string* error) {
  if (arguments.has("--overwrite") && arguments.has("--no-overwrite")) {
    *error = "use either -y or -n, not both";
    return std::nullopt;
  }
  JobSettings settings;
  settings.dry_run = arguments.has("--dry-run");
  settings.json_output = arguments.has("--json");
  settings.display.stats = !arguments.has("--nostats");
  settings.all_or_nothing = true;
  const std::optional<std::string> target = arguments.value("--progress");
  if (target || arguments.has("--progress-json")) {
    std::string reason;
    // --progress-json without --progress reports to stdout, which is what "pipe:1" names.
    const std::string where = target.value_or("pipe:1");
    if (!report->open(where, arguments.has("--progress-json"), &reason)) {
      *error = "cannot write the progress to " + where + ": " + reason;
      return std::nullopt;
    }
    settings.display.report = report;
    settings.summaries_to_stderr = report->goes_to_stdout();
    // Two streams of output on stdout could not be told apart, so this pair is refused. "--json
    // --progress-json" ends here, unless --progress names another target.
    if (report->goes_to_stdout() && settings.json_output) {
      *error = "--json and the progress cannot both go to stdout";
      return std::nullopt;
    }
  }
  return settings;
}

// All the arguments are checked before a job is built or a file is written, so a usage error
// leaves the disk as it was, apart from a progress target that may have been opened.
int cut_command(const Arguments& given) {
  std::string error;
  if (!positional_count_is(given, 2, "IN and OUT", &error)) return usage_error(error, "cut");
  // The tool writes a local partial file and renames it, so OUT must be a
  // local file; "file:NAME" is NAME, as FFmpeg opens it.
  const std::optional<std::string> local_out = local_file_path(given.positional[1]);
  if (!local_out) {
    std::fprintf(stderr, "videocut: cannot write %s: the tool writes local files only\n",
                 given.positional[1].c_str());
    return kExitUsage;
  }
  // Works on a copy, so that OUT can be replaced with its plain local name before requested_cuts
  // derives the numbered names from it.
  Arguments arguments = given;
  arguments.positional[1] = *local_out;
  const std::vector<RangeCut> pieces = requested_cuts(arguments, &error);
  // An empty list means that requested_cuts has set error; a valid request has at least one range.
  if (pieces.empty()) return usage_error(error, "cut");
  const std::optional<json> streams = stream_choice(arguments, &error);
  if (!streams) return usage_error(error, "cut");
  // Several ranges need the input more than once, and this holds for --join too, which reads it
  // for its plan and again for the cut.
  if (pieces.size() > 1 && !can_be_read_twice(arguments.positional[0])) {
    return usage_error("a pipe gives its bytes once: cut one range of it", "cut");
  }
  ProgressReport report;
  const std::optional<JobSettings> settings = job_settings(arguments, &report, &error);
  if (!settings) return usage_error(error, "cut");
  // With --dry-run a join is not carried out: its ranges go to run_jobs and are planned one by
  // one, under their numbered names.
  const bool join = arguments.has("--join") && !settings->dry_run;
  if (join && writes_several_files(arguments.positional[1])) {
    return usage_error("--join writes one file, not a playlist or a picture sequence", "cut");
  }

  std::vector<Job> jobs;
  for (const RangeCut& piece : pieces) {
    Job job;
    // "-" is stdin, as for ffmpeg; libavformat would open a file of that name.
    job.in = arguments.positional[0] == "-" ? "pipe:0" : arguments.positional[0];
    job.out = piece.out_path;
    job.range = piece.range;
    job.streams = *streams;
    job.file_clock = file_clock(arguments);
    job.convert_subtitles = arguments.has("--convert-subtitles");
    // Plain --exact has no value and becomes "auto", while --exact=hide passes "hide" on. Without
    // the option the job keeps its default.
    if (arguments.has("--exact")) job.exact = arguments.value("--exact").value_or("auto");
    job.overwrite = arguments.has("--overwrite");
    jobs.push_back(job);
  }
  if (join) return cut_joined(jobs, arguments.positional[1], *settings);
  return highest_exit_code(run_jobs(jobs, *settings));
}

}  // namespace videocut_tool
