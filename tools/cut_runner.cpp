#include "cut_runner.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "exit_codes.h"
#include "json_reader.h"
#include "videocut.h"

namespace videocut_tool {
namespace {

constexpr int kSlotCount = 4;
// Short, so a cut's end is seen within a few milliseconds; the display
// keeps its own, slower pace.
constexpr long kPollIntervalNs = 5L * 1000 * 1000;
constexpr int64_t kTerminalRedrawUs = 100 * 1000;
constexpr int64_t kPlainLineIntervalUs = 1000 * 1000;
constexpr size_t kDefaultTerminalWidth = 100;

volatile sig_atomic_t g_stop_signal = 0;

void note_stop_signal(int signal_number) {
  g_stop_signal = signal_number;
}

// Ctrl-C and SIGTERM only raise a flag: the poll loop then cancels and frees
// every session, so each worker deletes its partial output itself.
void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int64_t now_us() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void pause_briefly() {
  const timespec interval = {0, kPollIntervalNs};
  nanosleep(&interval, nullptr);  // a signal ends it early, which is fine
}

enum class Phase { kQueued, kRunning, kFinished, kNotStarted };

struct Job {
  CutRequest request;
  Phase phase = Phase::kQueued;
  int id = -1;
  int64_t started_us = 0;
  int64_t last_plain_line_us = 0;
  // The latest progress, copied out of the library's buffer.
  int state = VIDEOCUT_PENDING;
  double percent = 0.0;
  int64_t processed_ms = 0;
  int64_t total_ms = 0;
  // The outcome.
  std::string result_json;
  std::string failure;
  int exit_code = kExitOk;
};

int64_t effective_end_ms(const Job& job) {
  const int64_t to = job.request.range.to_ms;
  if (to < 0 || (job.total_ms > 0 && job.total_ms < to)) return job.total_ms;
  return to;
}

std::string progress_line(const Job& job) {
  const std::string& name = job.request.out_path;
  if (job.phase == Phase::kQueued) return name + "  queued";
  if (job.phase == Phase::kNotStarted) return name + "  not started";
  const bool end_known = job.request.range.to_ms >= 0 || job.total_ms > 0;
  if (job.state == VIDEOCUT_PENDING || !end_known) {
    if (job.state < VIDEOCUT_DONE) return name + "  starting";
  }
  const int64_t span_ms = std::max<int64_t>(0, effective_end_ms(job) - job.request.range.from_ms);
  const int64_t done_ms =
      job.state == VIDEOCUT_DONE
          ? span_ms
          : std::clamp<int64_t>(job.processed_ms - job.request.range.from_ms, 0, span_ms);
  char line[512];
  int length = std::snprintf(line, sizeof line, "%s  %5.1f%%  %s of %s", name.c_str(), job.percent,
                             short_clock_text(done_ms).c_str(), short_clock_text(span_ms).c_str());
  const size_t room = sizeof line - static_cast<size_t>(std::min<int>(length, sizeof line - 1));
  char* tail = line + (sizeof line - room);
  if (job.state == VIDEOCUT_DONE) {
    std::snprintf(tail, room, "  done");
  } else if (job.state == VIDEOCUT_CANCELLED) {
    std::snprintf(tail, room, "  cancelled");
  } else if (job.state == VIDEOCUT_FAILED) {
    std::snprintf(tail, room, "  failed: %s", job.failure.c_str());
  } else {
    const double wall_ms = static_cast<double>(now_us() - job.started_us) / 1000.0;
    const double speed = wall_ms > 0 ? static_cast<double>(done_ms) / wall_ms : 0.0;
    if (speed > 0) {
      const auto left_ms = static_cast<int64_t>(static_cast<double>(span_ms - done_ms) / speed);
      std::snprintf(tail, room, "  %.1fx  %s left", speed, short_clock_text(left_ms).c_str());
    } else {
      std::snprintf(tail, room, "  starting");
    }
  }
  return line;
}

size_t terminal_width() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultTerminalWidth;
}

// On a terminal, one line per cut redrawn in place; otherwise plain lines:
// one when a cut starts, one a second while it runs and one when it ends.
class ProgressDisplay {
 public:
  ProgressDisplay() : terminal_(isatty(STDERR_FILENO) == 1) {}

  void update(std::vector<Job>& jobs, bool force) {
    const int64_t now = now_us();
    if (terminal_) {
      if (force || now - last_redraw_us_ >= kTerminalRedrawUs) {
        redraw(jobs);
        last_redraw_us_ = now;
      }
      return;
    }
    for (Job& job : jobs) {
      if (job.phase == Phase::kRunning && now - job.last_plain_line_us >= kPlainLineIntervalUs) {
        std::fprintf(stderr, "%s\n", progress_line(job).c_str());
        job.last_plain_line_us = now;
      }
    }
  }

  // A failure gets its own error line later, so no plain line here.
  void job_finished(const Job& job, std::vector<Job>& jobs) {
    if (terminal_)
      redraw(jobs);
    else if (job.state != VIDEOCUT_FAILED)
      std::fprintf(stderr, "%s\n", progress_line(job).c_str());
  }

  void close(std::vector<Job>& jobs) {
    if (terminal_) redraw(jobs);
    std::fflush(stderr);
  }

 private:
  void redraw(std::vector<Job>& jobs) {
    if (lines_drawn_ > 0) std::fprintf(stderr, "\x1b[%dA", lines_drawn_);
    const size_t width = terminal_width();
    for (const Job& job : jobs) {
      std::string line = progress_line(job);
      if (line.size() >= width) line.resize(width - 1);
      std::fprintf(stderr, "\r\x1b[2K%s\n", line.c_str());
    }
    lines_drawn_ = static_cast<int>(jobs.size());
    std::fflush(stderr);
  }

  bool terminal_;
  int lines_drawn_ = 0;
  int64_t last_redraw_us_ = 0;
};

// Copies the session's progress out of the library's per-session buffer.
void read_progress(Job& job) {
  const std::optional<JsonValue> progress = parse_json(videocut_progress(job.id));
  if (!progress) return;
  job.state = static_cast<int>(progress->integer_or("state", job.state));
  job.percent = progress->number_or("percent", job.percent);
  job.processed_ms = progress->integer_or("processed_ms", job.processed_ms);
  job.total_ms = progress->integer_or("total_ms", job.total_ms);
}

bool is_input_failure(const std::string& failure) {
  return failure == "cannot open input" || failure == "no stream info";
}

const char* start_refusal_text(int code) {
  switch (code) {
    case -1:
      return "the library refused the arguments (empty or too long path, or start not before end)";
    case -3:
      return "the library could not start a worker thread";
    default:
      return "the library refused the cut";
  }
}

// Starts the job in a free slot; false when all slots are taken for now.
bool start_job(Job& job, std::vector<Job>& jobs, ProgressDisplay& display) {
  const CutRequest& request = job.request;
  const int id = videocut_start(request.in_path.c_str(), request.out_path.c_str(),
                                request.range.from_ms, request.range.to_ms);
  if (id == -2) return false;
  if (id < 0) {
    job.phase = Phase::kFinished;
    job.state = VIDEOCUT_FAILED;
    job.failure = start_refusal_text(id);
    job.exit_code = id == -1 ? kExitUsage : kExitCutFailed;
    display.job_finished(job, jobs);
    return true;
  }
  job.id = id;
  job.phase = Phase::kRunning;
  job.started_us = now_us();
  job.last_plain_line_us = job.started_us;
  read_progress(job);
  display.update(jobs, true);
  return true;
}

void finish_job(Job& job) {
  job.result_json = videocut_result(job.id);
  const std::optional<JsonValue> result = parse_json(job.result_json);
  if (job.state == VIDEOCUT_FAILED) {
    job.failure = result ? result->string_or("error", "unknown failure") : "unknown failure";
    job.exit_code = is_input_failure(job.failure) ? kExitInput : kExitCutFailed;
  }
  videocut_free(job.id);
  job.id = -1;
  job.phase = Phase::kFinished;
}

std::string outcome_in_words(const Job& job) {
  const CutRequest& request = job.request;
  const std::optional<JsonValue> result = parse_json(job.result_json);
  if (!result) return request.out_path + ": done";
  const int64_t actual_start = result->integer_or("actual_start_ms", -1);
  const int64_t requested_start = result->integer_or("requested_start_ms", 0);
  const int64_t end = result->integer_or("end_ms", 0);
  // The library seeks back from a start past the end, to the last key frame.
  const char* past_end =
      requested_start >= end && end > 0 ? " (the start is past the input's end)" : "";
  std::string start_words;
  if (actual_start < 0) {
    start_words = "no video frame copied after " + clock_text(requested_start);
  } else if (actual_start == requested_start) {
    start_words = "from " + clock_text(actual_start);
  } else {
    start_words = "from the key frame at " + clock_text(actual_start) + " (asked " +
                  clock_text(requested_start) + ")";
  }
  char words[1600];
  std::snprintf(words, sizeof words,
                "%s: %" PRId64 " bytes, %s up to %s, %" PRId64 " packets in %" PRId64 " ms%s",
                request.out_path.c_str(), result->integer_or("out_size_bytes", 0),
                start_words.c_str(), clock_text(end).c_str(),
                result->integer_or("packets_written", 0), result->integer_or("elapsed_ms", 0),
                past_end);
  return words;
}

void report_outcome(const Job& job, const CutOptions& options) {
  if (options.json && !job.result_json.empty()) std::printf("%s\n", job.result_json.c_str());
  if (job.state == VIDEOCUT_FAILED) {
    std::fprintf(stderr, "videocut: cut %s: %s\n", job.request.out_path.c_str(),
                 job.failure.c_str());
    return;
  }
  if (job.state == VIDEOCUT_DONE) {
    std::fprintf(options.json ? stderr : stdout, "%s\n", outcome_in_words(job).c_str());
  }
}

// Asks every running session to stop first, so they wind down together, then
// frees each; a freed session has deleted its partial output. Returns how
// many were running.
int cancel_everything(std::vector<Job>& jobs) {
  int cancelled = 0;
  for (Job& job : jobs) {
    if (job.phase == Phase::kRunning) videocut_cancel(job.id);
  }
  for (Job& job : jobs) {
    if (job.phase == Phase::kRunning) {
      // A cut that completed just before the cancel keeps its whole output.
      while (videocut_status(job.id) < VIDEOCUT_DONE) pause_briefly();
      read_progress(job);
      if (job.state != VIDEOCUT_DONE) ++cancelled;
      finish_job(job);
    } else if (job.phase == Phase::kQueued) {
      job.phase = Phase::kNotStarted;
    }
  }
  return cancelled;
}

int running_count(const std::vector<Job>& jobs) {
  return static_cast<int>(std::count_if(jobs.begin(), jobs.end(),
                                        [](const Job& j) { return j.phase == Phase::kRunning; }));
}

bool any_unfinished(const std::vector<Job>& jobs) {
  return std::any_of(jobs.begin(), jobs.end(), [](const Job& j) {
    return j.phase == Phase::kQueued || j.phase == Phase::kRunning;
  });
}

void start_queued_jobs(std::vector<Job>& jobs, ProgressDisplay& display) {
  for (Job& job : jobs) {
    if (running_count(jobs) >= kSlotCount) return;
    if (job.phase == Phase::kQueued && !start_job(job, jobs, display)) return;
  }
}

void poll_running_jobs(std::vector<Job>& jobs, ProgressDisplay& display) {
  for (Job& job : jobs) {
    if (job.phase != Phase::kRunning) continue;
    read_progress(job);
    if (job.state < VIDEOCUT_DONE) continue;
    finish_job(job);
    display.job_finished(job, jobs);
  }
}

}  // namespace

std::string numbered_output(const std::string& out_path, int number) {
  const size_t slash = out_path.rfind('/');
  const size_t dot = out_path.rfind('.');
  const bool has_extension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  const size_t stem_end = has_extension ? dot : out_path.size();
  std::string numbered = out_path.substr(0, stem_end);
  numbered += '-';
  numbered += std::to_string(number);
  numbered += out_path.substr(stem_end);
  return numbered;
}

int run_cuts(const std::vector<CutRequest>& requests, const CutOptions& options) {
  std::vector<Job> jobs;
  for (const CutRequest& request : requests) {
    Job job;
    job.request = request;
    jobs.push_back(job);
  }
  catch_stop_signals();
  ProgressDisplay display;
  int exit_code = kExitOk;
  int cancelled = -1;
  while (any_unfinished(jobs)) {
    if (g_stop_signal != 0) {
      cancelled = cancel_everything(jobs);
      exit_code = kExitInterrupted;
      break;
    }
    start_queued_jobs(jobs, display);
    poll_running_jobs(jobs, display);
    display.update(jobs, false);
    if (any_unfinished(jobs)) pause_briefly();
  }
  display.close(jobs);
  if (cancelled >= 0) {
    std::fprintf(
        stderr, "videocut: interrupted by %s; %d running cut%s cancelled, no partial output left\n",
        g_stop_signal == SIGTERM ? "SIGTERM" : "SIGINT", cancelled, cancelled == 1 ? "" : "s");
  }
  // Outcomes come after the progress lines, which a terminal redraws in place.
  for (const Job& job : jobs) {
    if (job.phase != Phase::kFinished) continue;
    report_outcome(job, options);
    exit_code = std::max(exit_code, job.exit_code);
  }
  return exit_code;
}

}  // namespace videocut_tool
