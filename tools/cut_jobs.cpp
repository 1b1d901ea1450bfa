// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cut_jobs.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "exit_codes.h"
#include "media_facts.h"
#include "output_files.h"
#include "videocut.h"

namespace videocut_tool {
namespace {

constexpr const char kFileProtocol[] = "file:";

// Partial files, removed however the command ends.
struct Leftovers {
  std::vector<std::string> files;
  ~Leftovers() {
    for (const std::string& file : files) unlink(file.c_str());
  }
};

// Descriptions of the inputs, made only when a message needs one (a stream
// left out, a start past the end): each is one more read of the input.
using FactsCache = std::map<std::string, std::optional<InputFacts>>;

// One job on its way: its facts, its session and where it stands.
struct Prepared {
  const Job* job = nullptr;
  JobOutcome* outcome = nullptr;
  bool read_twice = true;  // its input can be read again (not a pipe)
  FactsCache* cache = nullptr;
  CutTask task;
  std::string partial;  // "" when the output is written under its own name
  bool active = true;
  bool told_left_out = false;
};

void fail(Prepared& prepared, int exit_code, const std::string& words) {
  std::fprintf(stderr, "videocut: %s\n", words.c_str());
  flush_or_stop(stderr);
  prepared.active = false;
  prepared.outcome->state = JobState::kFailed;
  prepared.outcome->exit_code = exit_code;
  prepared.outcome->failure = words;
}

std::string session_options(const Job& job, bool dry_run) {
  json options = {{"clock", job.file_clock ? "file" : "input"}, {"streams", job.streams}};
  if (job.convert_subtitles) options["subtitles"] = "convert";
  if (!job.exact.empty()) {
    options["start"] = "exact";
    options["exact"] = job.exact;
  }
  if (dry_run) options["dry_run"] = true;
  return options.dump();
}

std::string start_refusal_text(int code, const std::string& reason) {
  switch (code) {
    case VIDEOCUT_START_BAD_ARGUMENTS:
      // The tool checks everything else, and its partial name is longer than OUT.
      return "the library refused the arguments: a path, or the partial file's name, is longer "
             "than " +
             std::to_string(VIDEOCUT_MAX_PATH_LENGTH) + " bytes";
    case VIDEOCUT_START_BAD_OPTIONS:
      return "the library refused the options: " + reason;
    case VIDEOCUT_START_NO_THREAD:
      return "the library could not start a worker thread";
    default:
      return "the library refused the cut";
  }
}

// The input's description, or nullptr for an input read once or one that
// cannot be described.
const InputFacts* facts_of(Prepared& prepared) {
  if (!prepared.read_twice) return nullptr;
  const Job& job = *prepared.job;
  const std::string key = (job.file_clock ? "f" : "i") + job.in;
  auto found = prepared.cache->find(key);
  if (found == prepared.cache->end()) {
    std::string reason;
    found =
        prepared.cache->emplace(key, describe_input(job.in, job.file_clock, kNoKeyframes, &reason))
            .first;
  }
  return found->second ? &*found->second : nullptr;
}

std::string span_words(Prepared& prepared) {
  const InputFacts* facts = facts_of(prepared);
  return facts != nullptr ? span_text(*facts) : "";
}

// A start at or past the input's end would copy its last pictures under a
// name that promises something else. The plan ends where the input does
// when the range runs past it.
std::string start_past_the_end(Prepared& prepared, const json& plan) {
  const int64_t requested = value_or<int64_t>(plan, "requested_start_ms", kUnknown);
  const int64_t end = value_or<int64_t>(plan, "end_ms", kUnknown);
  if (end == kUnknown || requested < end) return "";
  const std::string span = span_words(prepared);
  return "the start " + clock_text(requested) + " is at or past the end of " + prepared.job->in +
         (span.empty() ? "" : " (it runs " + span + ")");
}

// Says which streams the output's container could not take, once a job.
void tell_left_out(Prepared& prepared, const json& result) {
  if (prepared.told_left_out || !result.is_object()) return;
  prepared.told_left_out = true;
  const json left_out = result.value("left_out", json::array());
  if (left_out.empty()) return;
  const InputFacts* facts = facts_of(prepared);
  const std::vector<StreamFacts> none;
  const std::vector<StreamFacts>& streams = facts != nullptr ? facts->streams : none;
  for (const json& index : left_out) {
    if (!index.is_number_integer()) continue;
    std::fprintf(stderr, "videocut: %s: left out %s, which its container cannot hold\n",
                 prepared.job->out.c_str(), stream_words(streams, index.get<int>()).c_str());
  }
  flush_or_stop(stderr);
}

json result_for_user(const std::string& result_json, const std::string& out) {
  json result = json::parse(result_json, nullptr, false);
  if (!result.is_object()) return json::object();
  result["out_path"] = out;
  return result;
}

// "1 picture", "12 pictures".
std::string pictures_words(int64_t count) {
  return std::to_string(count) + (count == 1 ? " picture" : " pictures");
}

// How an exact start was (or would be) made: its first picture's time, and
// what came before it.
std::string exact_start_words(const json& result, int64_t actual_start, bool planned) {
  const std::string mode = value_or<std::string>(result, "start_mode", "");
  std::string words = "exactly from " + clock_text(actual_start);
  if (mode == "hide") return words + " (the pictures before it hidden in the file)";
  if (mode == "encode") {
    if (planned) return words + " (the pictures up to the next clean key frame encoded)";
    // The end's encoded pictures are counted with the end.
    const int64_t encoded = value_or<int64_t>(result, "encoded_pictures", 0) -
                            value_or<int64_t>(result, "encoded_end_pictures", 0);
    return words + " (" + pictures_words(encoded) + " encoded)";
  }
  return words + " (a key frame)";
}

// An exact end's encoded pictures, after its time; nothing when the end
// was copied.
std::string exact_end_words(const json& result, bool planned) {
  const int64_t encoded = value_or<int64_t>(result, "encoded_end_pictures", 0);
  if (encoded <= 0) return "";
  const std::string last =
      encoded == 1 ? "the last picture" : "the last " + pictures_words(encoded);
  return " (" + last + (planned ? " would be encoded)" : " encoded)");
}

std::string outcome_in_words(const json& result, const std::string& out) {
  const int64_t actual_start = value_or<int64_t>(result, "actual_start_ms", kUnknown);
  const int64_t requested_start = value_or<int64_t>(result, "requested_start_ms", 0);
  std::string start_words;
  if (value_or<std::string>(result, "start", "") == "exact" && actual_start != kUnknown) {
    start_words = exact_start_words(result, actual_start, false);
  } else if (actual_start == kUnknown || actual_start == requested_start) {
    // Without video the cut begins at the time asked for.
    start_words = "from " + clock_text(requested_start);
  } else {
    start_words = "from the key frame at " + clock_text(actual_start) + " (asked " +
                  clock_text(requested_start) + ")";
  }
  char words[1600];
  std::snprintf(words, sizeof words,
                "%s: %" PRId64 " bytes, %s up to %s%s, %" PRId64 " packets in %" PRId64 " ms",
                out.c_str(), value_or<int64_t>(result, "out_size_bytes", 0), start_words.c_str(),
                clock_text(value_or<int64_t>(result, "end_ms", 0)).c_str(),
                exact_end_words(result, false).c_str(),
                value_or<int64_t>(result, "packets_written", 0),
                value_or<int64_t>(result, "elapsed_ms", 0));
  return words;
}

std::string plan_in_words(const json& plan, const std::string& out) {
  const int64_t actual = value_or<int64_t>(plan, "actual_start_ms", kUnknown);
  const int64_t requested = value_or<int64_t>(plan, "requested_start_ms", 0);
  const int64_t end = value_or<int64_t>(plan, "end_ms", kUnknown);
  std::string words;
  if (value_or<std::string>(plan, "start", "") == "exact" && actual != kUnknown) {
    words = out + ": would start " + exact_start_words(plan, actual, true);
  } else {
    words = out + ": would start at " + clock_text(actual == kUnknown ? requested : actual);
    if (actual != kUnknown) {
      words += " (the key frame at or before " + clock_text(requested) + ")";
    }
  }
  return words + " and end at " + (end == kUnknown ? std::string("the end") : clock_text(end)) +
         exact_end_words(plan, true);
}

void say(const JobSettings& settings, const json& result, const std::string& words) {
  if (!settings.print_summaries) return;
  if (settings.json_output) {
    std::printf("%s\n", result.dump().c_str());
    flush_or_stop(stdout);
  }
  FILE* stream = settings.json_output || settings.summaries_to_stderr ? stderr : stdout;
  std::fprintf(stream, "%s\n", words.c_str());
  flush_or_stop(stream);
}

// The checks of the output before anything is written.
void check_job(Prepared& prepared, const JobSettings& settings) {
  const Job& job = *prepared.job;
  std::string words;
  if (settings.dry_run || job.private_out) return;
  if (const int code = output_allowed(job.out, job.in, job.overwrite, &words); code != 0) {
    fail(prepared, code, words);
  }
}

// The library's dry run of every job that reads its input twice: where each
// cut starts and ends, found as the cut will find it.
void plan_jobs(std::vector<Prepared>& prepared, const JobSettings& settings) {
  std::vector<CutTask> plans;
  std::vector<Prepared*> planned;
  for (Prepared& job : prepared) {
    if (!job.active || (!job.read_twice && !settings.dry_run)) continue;
    plans.push_back(task_for(*job.job, true));
    planned.push_back(&job);
  }
  if (plans.empty()) return;
  const CutRun run = run_cuts(plans, RunDisplay{false, false, "", nullptr});
  for (size_t i = 0; i < planned.size(); ++i) {
    Prepared& job = *planned[i];
    const CutOutcome& outcome = run.outcomes[i];
    if (run.stop_signal != 0 || outcome.state == VIDEOCUT_CANCELLED) {
      job.active = false;
      continue;
    }
    if (outcome.state != VIDEOCUT_DONE) {
      int code = kExitCutFailed;
      const std::string words = failure_words(outcome, job.job->in, job.job->out, &code);
      fail(job, code, words);
      continue;
    }
    json plan = result_for_user(outcome.result_json, job.job->out);
    if (const std::string past = start_past_the_end(job, plan); !past.empty()) {
      fail(job, kExitUsage, past);
      continue;
    }
    tell_left_out(job, plan);
    job.outcome->result = plan;
    job.outcome->state = JobState::kPlanned;
    const int64_t requested = value_or<int64_t>(plan, "requested_start_ms", kUnknown);
    job.task.span_start_ms = value_or<int64_t>(plan, "actual_start_ms", requested);
    job.task.span_end_ms = value_or<int64_t>(plan, "end_ms", kUnknown);
  }
}

// Reserves the partial file a job writes, unless it writes under its own name.
void reserve_partial(Prepared& prepared, Leftovers& leftovers) {
  const Job& job = *prepared.job;
  if (job.private_out) {
    prepared.task.write_path = job.out;
    return;
  }
  if (writes_several_files(job.out)) {
    prepared.task.write_path = first_file_of(job.out);
    return;
  }
  std::string reason;
  prepared.partial = make_partial_file(job.out, &reason);
  if (prepared.partial.empty()) {
    fail(prepared, kExitCutFailed, "cannot write " + job.out + ": " + reason);
    return;
  }
  leftovers.files.push_back(prepared.partial);
  prepared.task.write_path = prepared.partial;
  prepared.task.out_path = kFileProtocol + prepared.partial;
}

// What a finished cut left: its output published, or why there is none.
void finish_job(Prepared& prepared, const CutOutcome& outcome, const JobSettings& settings) {
  const Job& job = *prepared.job;
  JobOutcome& result = *prepared.outcome;
  if (!outcome.started && outcome.start_refusal == 0) return;  // interrupted before its turn
  if (outcome.state == VIDEOCUT_CANCELLED) {
    result.state = JobState::kCancelled;
    result.exit_code = kExitInterrupted;
    return;
  }
  if (outcome.state != VIDEOCUT_DONE && outcome.failure != VIDEOCUT_ERROR_NO_PACKETS) {
    int code = kExitCutFailed;
    const std::string words = failure_words(outcome, job.in, job.out, &code);
    fail(prepared, code, words);
    return;
  }
  const json done = result_for_user(outcome.result_json, job.out);
  tell_left_out(prepared, done);
  // A range that holds nothing is said in the file's own times.
  if (outcome.state != VIDEOCUT_DONE || value_or<int64_t>(done, "packets_written", 0) == 0) {
    const std::string span = span_words(prepared);
    fail(prepared, kExitCutFailed,
         "cannot cut " + job.out + ": the range " + range_text(job.range) + " holds no packets" +
             (span.empty() ? "" : "; the file runs " + span));
    return;
  }
  if (!prepared.partial.empty()) {
    std::string reason;
    if (!publish(prepared.partial, job.out, job.overwrite, &reason)) {
      fail(prepared, reason == "already exists" ? kExitUsage : kExitCutFailed,
           "cannot write " + job.out + ": " + reason);
      return;
    }
  }
  result.state = JobState::kDone;
  result.exit_code = kExitOk;
  result.result = done;
  say(settings, done, outcome_in_words(done, job.out));
}

}  // namespace

const char* job_state_text(JobState state) {
  switch (state) {
    case JobState::kPlanned:
      return "planned";
    case JobState::kDone:
      return "done";
    case JobState::kFailed:
      return "failed";
    case JobState::kCancelled:
      return "cancelled";
    default:
      return "not started";
  }
}

std::string range_text(const TimeRange& range) {
  const std::string from = clock_text(start_ms_of(range.from_us));
  if (range.to_us == kNoEnd) return from + "\u2013the end";
  return from + "\u2013" + clock_text(end_ms_of(range.to_us));
}

std::string library_path_for(const std::string& out_path) {
  const size_t colon = out_path.find(':');
  if (colon == std::string::npos || out_path[0] == '/') return out_path;
  const size_t slash = out_path.find('/');
  if (slash != std::string::npos && slash < colon) return out_path;
  return "./" + out_path;
}

int output_allowed(const std::string& out, const std::string& in, bool overwrite,
                   std::string* words) {
  if (same_file(in, out)) {
    *words = "cannot write " + out + ": " + VIDEOCUT_ERROR_OUTPUT_IS_INPUT;
    return kExitCutFailed;
  }
  if (!overwrite && file_exists(first_file_of(out))) {
    *words = first_file_of(out) + " already exists; give -y to replace it";
    return kExitUsage;
  }
  return kExitOk;
}

CutTask task_for(const Job& job, bool dry_run) {
  CutTask task;
  task.in_path = job.in;
  task.label = job.label.empty() ? job.out : job.label;
  task.options = session_options(job, dry_run);
  task.from_ms = std::max<int64_t>(0, start_ms_of(job.range.from_us));
  task.to_ms = job.range.to_us == kNoEnd ? kNoEnd : end_ms_of(job.range.to_us);
  const bool direct = job.private_out || writes_several_files(job.out);
  task.out_path = direct && !job.private_out ? library_path_for(job.out) : kFileProtocol + job.out;
  return task;
}

std::string failure_words(const CutOutcome& outcome, const std::string& in, const std::string& out,
                          int* exit_code) {
  *exit_code = kExitCutFailed;
  if (outcome.start_refusal != 0) {
    if (outcome.start_refusal == VIDEOCUT_START_BAD_OPTIONS) *exit_code = kExitUsage;
    return "cannot cut " + out + ": " +
           start_refusal_text(outcome.start_refusal, outcome.refusal_text);
  }
  const std::string& failure = outcome.failure;
  if (failure == VIDEOCUT_ERROR_OPEN_INPUT || failure == VIDEOCUT_ERROR_STREAM_INFO) {
    *exit_code = kExitInput;
    if (failure == VIDEOCUT_ERROR_OPEN_INPUT) {
      return "cannot open input " + in + ": " + (outcome.reason.empty() ? failure : outcome.reason);
    }
    return "cannot read input " + in + ": " + failure +
           (outcome.reason.empty() ? "" : ": " + outcome.reason);
  }
  if (failure == VIDEOCUT_ERROR_NO_STREAM_MATCH) {
    *exit_code = kExitUsage;
    return "cannot cut " + out + ": no stream of " + in + " matches '" + outcome.reason + "'";
  }
  if (failure == VIDEOCUT_ERROR_NO_STREAMS) {
    return "cannot cut " + out + ": none of the chosen streams can go into its container";
  }
  return "cannot write " + out + ": " + (outcome.reason.empty() ? failure : outcome.reason);
}

int interrupted(int signal_number) {
  const char* name = signal_number == SIGINT        ? "SIGINT"
                     : signal_number == SIGTERM     ? "SIGTERM"
                     : signal_number == SIGHUP      ? "SIGHUP"
                     : signal_number == kClosedPipe ? "a closed pipe"
                                                    : "a signal";
  std::fprintf(stderr,
               "videocut: interrupted by %s; running cuts cancelled, no partial output left\n",
               name);
  std::fflush(stderr);
  return kExitInterrupted;
}

JobsRun run_jobs(const std::vector<Job>& jobs, const JobSettings& settings) {
  JobsRun run;
  run.outcomes.resize(jobs.size());
  std::vector<Prepared> prepared(jobs.size());
  FactsCache cache;
  for (size_t i = 0; i < jobs.size(); ++i) {
    prepared[i].job = &jobs[i];
    prepared[i].outcome = &run.outcomes[i];
    prepared[i].read_twice = can_be_read_twice(jobs[i].in);
    prepared[i].cache = &cache;
    prepared[i].task = task_for(jobs[i], false);
    check_job(prepared[i], settings);
  }
  if (stopped() == 0) plan_jobs(prepared, settings);
  if (stopped() != 0) {
    run.stop_signal = stopped();
    return run;
  }
  const bool any_failed = std::any_of(prepared.begin(), prepared.end(), [](const Prepared& job) {
    return job.outcome->state == JobState::kFailed;
  });
  if (any_failed && settings.all_or_nothing) return run;
  if (settings.dry_run) {
    for (Prepared& job : prepared) {
      if (job.active)
        say(settings, job.outcome->result, plan_in_words(job.outcome->result, job.job->out));
    }
    return run;
  }
  hold_stop_signals();  // partial files are made from here on
  Leftovers leftovers;
  std::vector<CutTask> tasks;
  std::vector<Prepared*> cutting;
  for (Prepared& job : prepared) {
    if (job.active) reserve_partial(job, leftovers);
    if (!job.active) continue;
    tasks.push_back(job.task);
    cutting.push_back(&job);
  }
  const CutRun cuts = run_cuts(tasks, settings.display);
  for (size_t i = 0; i < cutting.size(); ++i) finish_job(*cutting[i], cuts.outcomes[i], settings);
  run.stop_signal = cuts.stop_signal;
  return run;
}

}  // namespace videocut_tool
