#include "cut_runner.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "time_text.h"
#include "videocut.h"

namespace videocut_tool {
namespace {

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
  const CutTask* task = nullptr;
  CutOutcome* outcome = nullptr;
  Phase phase = Phase::kQueued;
  int id = -1;
  int64_t started_us = 0;
  int64_t last_plain_line_us = 0;
  // The latest progress, copied out of the library's buffer.
  int state = VIDEOCUT_PENDING;
  double percent = 0.0;
  int64_t processed_ms = 0;
  int64_t total_ms = 0;
};

// Where the cut ends on the input's clock, or -1 while that is not known.
int64_t span_end_ms(const Job& job) {
  const CutTask& task = *job.task;
  int64_t input_end = task.input_end_ms;
  if (input_end < 0 && job.total_ms > 0) input_end = job.total_ms;
  if (task.to_ms < 0) return input_end;
  return input_end >= 0 ? std::min(task.to_ms, input_end) : task.to_ms;
}

// Percent first and the name last, so a narrow terminal cuts the name.
std::string progress_line(const Job& job) {
  const std::string& name = job.task->label;
  if (job.phase == Phase::kQueued) return "queued  " + name;
  if (job.phase == Phase::kNotStarted) return "not started  " + name;
  const int64_t end = span_end_ms(job);
  if (job.state == VIDEOCUT_PENDING || (end < 0 && job.state < VIDEOCUT_DONE)) {
    return "starting  " + name;
  }
  const int64_t span_ms = std::max<int64_t>(0, end - job.task->from_ms);
  const int64_t done_ms =
      job.state == VIDEOCUT_DONE
          ? span_ms
          : std::clamp<int64_t>(job.processed_ms - job.task->from_ms, 0, span_ms);
  char head[160];
  std::snprintf(head, sizeof head, "%5.1f%%  %s of %s", job.percent,
                short_clock_text(done_ms).c_str(), short_clock_text(span_ms).c_str());
  std::string line = head;
  if (job.state == VIDEOCUT_DONE) {
    line += "  done";
  } else if (job.state == VIDEOCUT_CANCELLED) {
    line += "  cancelled";
  } else if (job.state == VIDEOCUT_FAILED) {
    line += "  failed";
  } else {
    const double wall_ms = static_cast<double>(now_us() - job.started_us) / 1000.0;
    const double speed = wall_ms > 0 ? static_cast<double>(done_ms) / wall_ms : 0.0;
    if (speed > 0) {
      const auto left_ms = static_cast<int64_t>(static_cast<double>(span_ms - done_ms) / speed);
      char tail[96];
      std::snprintf(tail, sizeof tail, "  %.1fx  %s left", speed,
                    short_clock_text(left_ms).c_str());
      line += tail;
    }
  }
  return line + "  " + name;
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

template <typename T>
T value_or(const nlohmann::json& object, const char* key, T fallback) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  try {
    return found->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// Copies the session's progress out of the library's per-session buffer.
void read_progress(Job& job) {
  const nlohmann::json progress = nlohmann::json::parse(videocut_progress(job.id), nullptr, false);
  if (!progress.is_object()) return;
  job.state = value_or<int>(progress, "state", job.state);
  job.percent = value_or<double>(progress, "percent", job.percent);
  job.processed_ms = value_or<int64_t>(progress, "processed_ms", job.processed_ms);
  job.total_ms = value_or<int64_t>(progress, "total_ms", job.total_ms);
  // Kept so that a failed write can be told from a full disk.
  struct stat status = {};
  if (stat(job.task->write_path.c_str(), &status) == 0) {
    job.outcome->largest_partial_bytes =
        std::max<int64_t>(job.outcome->largest_partial_bytes, status.st_size);
  }
}

// Starts the job in a free slot; false when all slots are taken for now.
bool start_job(Job& job, std::vector<Job>& jobs, ProgressDisplay& display) {
  const CutTask& task = *job.task;
  const int id =
      videocut_start(task.in_path.c_str(), task.write_path.c_str(), task.from_ms, task.to_ms);
  if (id == VIDEOCUT_START_NO_FREE_SLOT) return false;
  if (id < 0) {
    job.phase = Phase::kFinished;
    job.state = VIDEOCUT_FAILED;
    job.outcome->state = VIDEOCUT_FAILED;
    job.outcome->start_refusal = id;
    display.job_finished(job, jobs);
    return true;
  }
  job.id = id;
  job.phase = Phase::kRunning;
  job.outcome->started = true;
  job.started_us = now_us();
  job.last_plain_line_us = job.started_us;
  read_progress(job);
  display.update(jobs, true);
  return true;
}

void finish_job(Job& job) {
  CutOutcome& outcome = *job.outcome;
  outcome.state = job.state;
  outcome.result_json = videocut_result(job.id);
  if (job.state == VIDEOCUT_FAILED) {
    const nlohmann::json result = nlohmann::json::parse(outcome.result_json, nullptr, false);
    outcome.failure = result.is_object() ? value_or<std::string>(result, "error", "unknown failure")
                                         : "unknown failure";
  }
  videocut_free(job.id);
  job.id = -1;
  job.phase = Phase::kFinished;
}

// Asks every running session to stop first, so they wind down together, then
// frees each; a freed session has deleted its partial output.
void cancel_everything(std::vector<Job>& jobs) {
  for (Job& job : jobs) {
    if (job.phase == Phase::kRunning) videocut_cancel(job.id);
  }
  for (Job& job : jobs) {
    if (job.phase == Phase::kRunning) {
      // A cut that completed just before the cancel keeps its whole output.
      while (videocut_status(job.id) < VIDEOCUT_DONE) pause_briefly();
      read_progress(job);
      finish_job(job);
    } else if (job.phase == Phase::kQueued) {
      job.phase = Phase::kNotStarted;
    }
  }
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
    if (running_count(jobs) >= VIDEOCUT_SLOT_COUNT) return;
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

void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

int stopped() {
  return g_stop_signal;
}

CutRun run_cuts(const std::vector<CutTask>& tasks) {
  CutRun run;
  run.outcomes.resize(tasks.size());
  std::vector<Job> jobs(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    jobs[i].task = &tasks[i];
    jobs[i].outcome = &run.outcomes[i];
  }
  ProgressDisplay display;
  while (any_unfinished(jobs)) {
    if (g_stop_signal != 0) {
      cancel_everything(jobs);
      run.stop_signal = g_stop_signal;
      break;
    }
    start_queued_jobs(jobs, display);
    poll_running_jobs(jobs, display);
    display.update(jobs, false);
    if (any_unfinished(jobs)) pause_briefly();
  }
  display.close(jobs);
  return run;
}

}  // namespace videocut_tool
