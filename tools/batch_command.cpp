// SPDX-License-Identifier: LGPL-2.1-or-later
#include "batch_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cut_command.h"
#include "cut_jobs.h"
#include "exit_codes.h"
#include "job_table.h"
#include "media_facts.h"
#include "output_files.h"
#include "progress_report.h"

namespace videocut_tool {
namespace {

// A row's options: the streams and clock of its cut and whether it may
// replace its output; the command line's choice where the row says nothing.
bool apply_options(const json& options, Job& job, std::string* error) {
  // Stops at the first key or value it can't use, with the reason in *error. Options read before
  // that one are already in the job by then, so a job whose row failed must not be run;
  // batch_command drops it.
  for (auto it = options.begin(); it != options.end(); ++it) {
    const json& value = it.value();
    if (it.key() == "streams" && (value.is_string() || value.is_array())) {
      job.streams = value;
      // The words "all" and "default" stay a JSON string, while other text is split at its commas:
      // "v:0,a:1" becomes ["v:0","a:1"]. An array from the table is passed on as it stands.
      if (value.is_string() && value != "all" && value != "default") {
        json list = json::array();
        std::stringstream items(value.get<std::string>());
        for (std::string item; std::getline(items, item, ',');) list.push_back(item);
        job.streams = list;
      }
    } else if (it.key() == "clock" && (value == "file" || value == "input")) {
      // The condition above lets just two words through, so anything but "file" means "input"
      // here.
      job.file_clock = value == "file";
    } else if (it.key() == "overwrite" && value.is_boolean()) {
      job.overwrite = value.get<bool>();
    } else {
      *error = "unknown option or value \"" + it.key() + "\": " + value.dump() +
               " (options are streams, clock and overwrite)";
      return false;
    }
  }
  return true;
}

// Gives nothing when the file can't be opened; an empty file gives empty text instead. Binary mode
// keeps the bytes as they are on disk.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// One line of the results table.
struct ResultRow {
  std::string job, output, state, start, end, outcome;
};

// Start and end stay blank unless the job is done or planned. The last column holds the size of a
// finished output and the failure text in any other state.
ResultRow result_row(size_t number, const std::string& output, const JobOutcome& outcome) {
  ResultRow row{std::to_string(number), output, job_state_text(outcome.state), "", "", ""};
  const json& result = outcome.result;
  if (outcome.state == JobState::kDone || outcome.state == JobState::kPlanned) {
    const int64_t requested = value_or<int64_t>(result, "requested_start_ms", 0);
    const int64_t start = value_or<int64_t>(result, "actual_start_ms", kUnknown);
    // The actual start can differ from the requested one: with 5000 requested and 4800 reported,
    // the row shows 4800 ms. The requested time fills in when the result has no actual start.
    row.start = clock_text(start == kUnknown ? requested : start);
    row.end = clock_text(value_or<int64_t>(result, "end_ms", 0));
  }
  if (outcome.state == JobState::kDone) {
    row.outcome = std::to_string(value_or<int64_t>(result, "out_size_bytes", 0)) + " bytes";
  } else {
    row.outcome = outcome.failure;
  }
  return row;
}

void print_table(const std::vector<ResultRow>& rows, FILE* stream) {
  // The headings are a row like the others, so a column is at least as wide as its title.
  ResultRow widths_of{"job", "output", "state", "start", "end", "size or failure"};
  std::vector<ResultRow> all = {widths_of};
  all.insert(all.end(), rows.begin(), rows.end());
  size_t widths[5] = {};
  for (const ResultRow& row : all) {
    const std::string* cells[] = {&row.job, &row.output, &row.state, &row.start, &row.end};
    // Five columns are padded to their longest cell: outputs "a.mp4" and "long.mp4" make that
    // column 8 wide. The sixth, free text, ends the line and needs no width.
    for (size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  }
  for (const ResultRow& row : all) {
    std::fprintf(stream, "%-*s  %-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(widths[0]),
                 row.job.c_str(), static_cast<int>(widths[1]), row.output.c_str(),
                 static_cast<int>(widths[2]), row.state.c_str(), static_cast<int>(widths[3]),
                 row.start.c_str(), static_cast<int>(widths[4]), row.end.c_str(),
                 row.outcome.c_str());
  }
  flush_or_stop(stream);
}

// Copies the listed members just when the result has them, so a reader can tell an absent value
// from a zero. The JSON type keeps insertion order, which fixes the order of the keys in the line.
json result_line(size_t number, const std::string& output, const JobOutcome& outcome) {
  json line = {{"job", number}, {"output", output}, {"state", job_state_text(outcome.state)}};
  for (const char* key : {"actual_start_ms", "requested_start_ms", "end_ms", "out_size_bytes",
                          "packets_written", "left_out"}) {
    if (outcome.result.is_object() && outcome.result.contains(key)) {
      line[key] = outcome.result[key];
    }
  }
  if (!outcome.failure.empty()) line["failure"] = outcome.failure;
  return line;
}

}  // namespace

// Command line mistakes and an unreadable table end the command before a job runs. After that a
// bad row fails alone: it gets its outcome here, the good rows get theirs from run_jobs, and both
// are reported in table order.
int batch_command(const Arguments& arguments) {
  std::string error;
  if (!positional_count_is(arguments, 1, "JOBS", &error)) return usage_error(error, "batch");
  const std::string& table_path = arguments.positional[0];
  const std::optional<json> streams = stream_choice(arguments, &error);
  if (!streams) return usage_error(error, "batch");
  // Must outlive the run, because job_settings stores a pointer to it in the display settings.
  ProgressReport report;
  std::optional<JobSettings> settings = job_settings(arguments, &report, &error);
  if (!settings) return usage_error(error, "batch");
  const std::optional<std::string> text = read_file(table_path);
  if (!text) {
    std::fprintf(stderr, "videocut: cannot read the job table %s\n", table_path.c_str());
    return kExitInput;
  }
  const std::optional<std::vector<TableRow>> rows = read_job_table(*text, table_path, &error);
  if (!rows) {
    std::fprintf(stderr, "videocut: %s: %s\n", table_path.c_str(), error.c_str());
    return kExitUsage;
  }

  std::vector<JobOutcome> outcomes(rows->size());
  std::vector<Job> jobs;
  // With three rows and the second one bad, jobs holds two entries and job_rows is {0, 2}; the
  // outcome of jobs[1] then goes to outcomes[2].
  std::vector<size_t> job_rows;  // the table row of each job
  for (size_t i = 0; i < rows->size(); ++i) {
    const TableRow& row = (*rows)[i];
    Job job;
    // The command line's choices go in first, so that apply_options can replace them with the
    // row's own.
    job.streams = *streams;
    job.overwrite = arguments.has("--overwrite");
    job.convert_subtitles = arguments.has("--convert-subtitles");
    // A row the reader could not understand arrives with its error set, and its other fields are
    // not used.
    std::string row_error = row.error;
    if (row_error.empty()) {
      job.in = row.input;
      job.range = row.range;
      const std::optional<std::string> local = local_file_path(row.output);
      if (!local) {
        row_error = "cannot write " + row.output + ": the tool writes local files only";
      } else {
        job.out = *local;
        // The returned bool isn't needed: a refused option leaves its reason in row_error, which
        // is tested next.
        apply_options(row.options, job, &row_error);
      }
    }
    if (!row_error.empty()) {
      outcomes[i].state = JobState::kFailed;
      outcomes[i].exit_code = kExitUsage;
      // Reads as TABLE:LINE: reason, with the line of the table file, which need not equal the job
      // number.
      outcomes[i].failure = table_path + ":" + std::to_string(row.line) + ": " + row_error;
      std::fprintf(stderr, "videocut: %s\n", outcomes[i].failure.c_str());
      continue;
    }
    // Numbered by table row, not by place in jobs, to agree with the job column of the results.
    job.label = "job " + std::to_string(i + 1) + " " + job.out;
    jobs.push_back(job);
    job_rows.push_back(i);
  }
  settings->print_summaries = false;  // the table says it all
  // job_settings turns this on for the cut command; a table turns it off before the run.
  settings->all_or_nothing = false;
  settings->display.one_line = true;
  settings->display.one_line_label = table_path;
  const JobsRun run = run_jobs(jobs, *settings);
  // Relies on run.outcomes having one entry per job, in the order of jobs.
  for (size_t j = 0; j < jobs.size(); ++j) outcomes[job_rows[j]] = run.outcomes[j];

  // When the progress report uses stdout, the results move to stderr so that the two don't mix.
  FILE* stream = settings->summaries_to_stderr ? stderr : stdout;
  std::vector<ResultRow> table;
  int exit_code = kExitOk;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const std::string output = (*rows)[i].output;
    if (settings->json_output) {
      std::fprintf(stream, "%s\n", result_line(i + 1, output, outcomes[i]).dump().c_str());
    }
    table.push_back(result_row(i + 1, output, outcomes[i]));
    // An interrupted job doesn't raise the code by itself; the signal's own code is merged in
    // once, after the loop.
    if (outcomes[i].exit_code != kExitInterrupted) {
      exit_code = std::max(exit_code, outcomes[i].exit_code);
    }
  }
  if (!settings->json_output) print_table(table, stream);
  flush_or_stop(stream);
  if (run.stop_signal != 0) return std::max(exit_code, interrupted(run.stop_signal));
  return exit_code;
}

}  // namespace videocut_tool
