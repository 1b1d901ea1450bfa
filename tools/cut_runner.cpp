// SPDX-License-Identifier: LGPL-2.1-or-later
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
// Lock-free, so the handler may store it.
std::atomic<int32_t> g_stop_requested{0};
static_assert(std::atomic<int32_t>::is_always_lock_free);

void note_stop_signal(int signal_number) {
  g_stop_signal = signal_number;
  g_stop_requested.store(1, std::memory_order_relaxed);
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

// The tool's side of one library session: its task, the slot it runs in and
// the latest progress copied out of the library's text.
struct Session {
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
int64_t span_end_ms(const Session& session) {
  const CutTask& task = *session.task;
  int64_t input_end = task.input_end_ms;
  if (input_end < 0 && session.total_ms > 0) input_end = session.total_ms;
  if (task.to_ms == kNoEnd) return input_end;
  return input_end >= 0 ? std::min(task.to_ms, input_end) : task.to_ms;
}

// Percent first and the name last, so a narrow terminal cuts the name.
std::string progress_line(const Session& session) {
  const std::string& name = session.task->label;
  if (session.phase == Phase::kQueued) return "queued  " + name;
  if (session.phase == Phase::kNotStarted) return "not started  " + name;
  const int64_t end = span_end_ms(session);
  if (session.state == VIDEOCUT_PENDING || (end < 0 && session.state < VIDEOCUT_DONE)) {
    return "starting  " + name;
  }
  const int64_t span_ms = std::max<int64_t>(0, end - session.task->from_ms);
  const int64_t done_ms =
      session.state == VIDEOCUT_DONE
          ? span_ms
          : std::clamp<int64_t>(session.processed_ms - session.task->from_ms, 0, span_ms);
  char head[160];
  std::snprintf(head, sizeof head, "%5.1f%%  %s of %s", session.percent,
                short_clock_text(done_ms).c_str(), short_clock_text(span_ms).c_str());
  std::string line = head;
  if (session.state == VIDEOCUT_DONE) {
    line += "  done";
  } else if (session.state == VIDEOCUT_CANCELLED) {
    line += "  cancelled";
  } else if (session.state == VIDEOCUT_FAILED) {
    line += "  failed";
  } else {
    const double wall_ms = static_cast<double>(now_us() - session.started_us) / 1000.0;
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

  void update(std::vector<Session>& sessions, bool force) {
    const int64_t now = now_us();
    if (terminal_) {
      if (force || now - last_redraw_us_ >= kTerminalRedrawUs) {
        redraw(sessions);
        last_redraw_us_ = now;
      }
      return;
    }
    for (Session& session : sessions) {
      if (session.phase == Phase::kRunning &&
          now - session.last_plain_line_us >= kPlainLineIntervalUs) {
        std::fprintf(stderr, "%s\n", progress_line(session).c_str());
        session.last_plain_line_us = now;
      }
    }
  }

  // A failure gets its own error line later, so no plain line here.
  void session_finished(const Session& session, std::vector<Session>& sessions) {
    if (terminal_)
      redraw(sessions);
    else if (session.state != VIDEOCUT_FAILED)
      std::fprintf(stderr, "%s\n", progress_line(session).c_str());
  }

  void close(std::vector<Session>& sessions) {
    if (terminal_) redraw(sessions);
    std::fflush(stderr);
  }

 private:
  void redraw(std::vector<Session>& sessions) {
    if (lines_drawn_ > 0) std::fprintf(stderr, "\x1b[%dA", lines_drawn_);
    const size_t width = terminal_width();
    for (const Session& session : sessions) {
      std::string line = progress_line(session);
      if (line.size() >= width) line.resize(width - 1);
      std::fprintf(stderr, "\r\x1b[2K%s\n", line.c_str());
    }
    lines_drawn_ = static_cast<int>(sessions.size());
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
void read_progress(Session& session) {
  const nlohmann::json progress =
      nlohmann::json::parse(videocut_progress(session.id), nullptr, false);
  if (!progress.is_object()) return;
  session.state = value_or<int>(progress, "state", session.state);
  session.percent = value_or<double>(progress, "percent", session.percent);
  session.processed_ms = value_or<int64_t>(progress, "processed_ms", session.processed_ms);
  session.total_ms = value_or<int64_t>(progress, "total_ms", session.total_ms);
  // Kept so that a failed write can be told from a full disk.
  struct stat status = {};
  if (stat(session.task->write_path.c_str(), &status) == 0) {
    session.outcome->largest_partial_bytes =
        std::max<int64_t>(session.outcome->largest_partial_bytes, status.st_size);
  }
}

// Starts the session in a free slot; false when all slots are taken for now.
bool start_session(Session& session, std::vector<Session>& sessions, ProgressDisplay& display) {
  const CutTask& task = *session.task;
  // The partial file is local whatever its name looks like, so no part of it
  // can read as another protocol.
  const std::string library_path = "file:" + task.write_path;
  const int id =
      videocut_start(task.in_path.c_str(), library_path.c_str(), task.from_ms, task.to_ms);
  if (id == VIDEOCUT_START_NO_FREE_SLOT) return false;
  if (id < 0) {
    session.phase = Phase::kFinished;
    session.state = VIDEOCUT_FAILED;
    session.outcome->state = VIDEOCUT_FAILED;
    session.outcome->start_refusal = id;
    display.session_finished(session, sessions);
    return true;
  }
  session.id = id;
  session.phase = Phase::kRunning;
  session.outcome->started = true;
  session.started_us = now_us();
  session.last_plain_line_us = session.started_us;
  read_progress(session);
  display.update(sessions, true);
  return true;
}

void finish_session(Session& session) {
  CutOutcome& outcome = *session.outcome;
  outcome.state = session.state;
  outcome.result_json = videocut_result(session.id);
  if (session.state == VIDEOCUT_FAILED) {
    const nlohmann::json result = nlohmann::json::parse(outcome.result_json, nullptr, false);
    outcome.failure = result.is_object() ? value_or<std::string>(result, "error", "unknown failure")
                                         : "unknown failure";
  }
  videocut_free(session.id);
  session.id = -1;
  session.phase = Phase::kFinished;
}

// Asks every running session to stop first, so they wind down together, then
// frees each; a freed session has deleted its partial output.
void cancel_everything(std::vector<Session>& sessions) {
  for (Session& session : sessions) {
    if (session.phase == Phase::kRunning) videocut_cancel(session.id);
  }
  for (Session& session : sessions) {
    if (session.phase == Phase::kRunning) {
      // A cut that completed just before the cancel keeps its whole output.
      while (videocut_status(session.id) < VIDEOCUT_DONE) pause_briefly();
      read_progress(session);
      finish_session(session);
    } else if (session.phase == Phase::kQueued) {
      session.phase = Phase::kNotStarted;
    }
  }
}

int running_count(const std::vector<Session>& sessions) {
  return static_cast<int>(std::count_if(sessions.begin(), sessions.end(), [](const Session& j) {
    return j.phase == Phase::kRunning;
  }));
}

bool any_unfinished(const std::vector<Session>& sessions) {
  return std::any_of(sessions.begin(), sessions.end(), [](const Session& j) {
    return j.phase == Phase::kQueued || j.phase == Phase::kRunning;
  });
}

void start_queued_sessions(std::vector<Session>& sessions, ProgressDisplay& display) {
  for (Session& session : sessions) {
    if (running_count(sessions) >= VIDEOCUT_SLOT_COUNT) return;
    if (session.phase == Phase::kQueued && !start_session(session, sessions, display)) return;
  }
}

void poll_running_sessions(std::vector<Session>& sessions, ProgressDisplay& display) {
  for (Session& session : sessions) {
    if (session.phase != Phase::kRunning) continue;
    read_progress(session);
    if (session.state < VIDEOCUT_DONE) continue;
    finish_session(session);
    display.session_finished(session, sessions);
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

const std::atomic<int32_t>* stop_flag() {
  return &g_stop_requested;
}

CutRun run_cuts(const std::vector<CutTask>& tasks) {
  CutRun run;
  run.outcomes.resize(tasks.size());
  std::vector<Session> sessions(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    sessions[i].task = &tasks[i];
    sessions[i].outcome = &run.outcomes[i];
  }
  ProgressDisplay display;
  while (any_unfinished(sessions)) {
    if (g_stop_signal != 0) {
      cancel_everything(sessions);
      run.stop_signal = g_stop_signal;
      break;
    }
    start_queued_sessions(sessions, display);
    poll_running_sessions(sessions, display);
    display.update(sessions, false);
    if (any_unfinished(sessions)) pause_briefly();
  }
  display.close(sessions);
  return run;
}

}  // namespace videocut_tool
