// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cut_runner.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "progress_report.h"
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
constexpr size_t kErrorTextCapacity = 512;
// How long a cancelled session may take to stop; only an open the library
// cannot interrupt takes longer.
constexpr int64_t kCancelWaitUs = 5 * 1000 * 1000;

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_holding_stops = 0;

void note_stop_signal(int signal_number) {
  if (g_holding_stops == 0 && signal_number != kClosedPipe) {
    // Nothing to clean up yet, and a description cannot be cancelled: end
    // now, as the signal would without the tool's handler.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    return;
  }
  // Before the cancel: a read cut short makes FFmpeg complain of the packet
  // it was in, which says nothing about the file. Setting the level is one
  // store, safe here.
  videocut_set_log_level(VIDEOCUT_LOG_QUIET);
  if (g_stop_signal == 0) g_stop_signal = signal_number;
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
  int64_t written_bytes = 0;
};

// Where the output starts: the key frame a dry run found, else the time asked.
int64_t span_begin_ms(const Session& session) {
  const CutTask& task = *session.task;
  return task.span_start_ms >= 0 ? task.span_start_ms : task.from_ms;
}

// Where the cut ends, or -1 while that is not known.
int64_t span_end_ms(const Session& session) {
  const CutTask& task = *session.task;
  if (task.span_end_ms >= 0) return task.span_end_ms;
  const int64_t input_end = session.total_ms > 0 ? session.total_ms : -1;
  if (task.to_ms == kNoEnd) return input_end;
  return input_end >= 0 ? std::min(task.to_ms, input_end) : task.to_ms;
}

bool span_known(const Session& session) {
  return session.phase == Phase::kFinished || span_end_ms(session) >= 0;
}

int64_t span_length_ms(const Session& session) {
  return std::max<int64_t>(0, span_end_ms(session) - span_begin_ms(session));
}

// How much of the output's span is written.
int64_t done_ms(const Session& session) {
  const int64_t span = span_length_ms(session);
  if (session.state == VIDEOCUT_DONE) return span;
  if (session.phase == Phase::kQueued || session.state == VIDEOCUT_PENDING) return 0;
  return std::clamp<int64_t>(session.processed_ms - span_begin_ms(session), 0, span);
}

double percent_of(int64_t done, int64_t span, double fallback) {
  return span > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(span) : fallback;
}

std::string speed_and_time_left(int64_t done, int64_t span, int64_t since_us) {
  const double wall_ms = static_cast<double>(now_us() - since_us) / 1000.0;
  const double speed = wall_ms > 0 ? static_cast<double>(done) / wall_ms : 0.0;
  if (speed <= 0) return "";
  const auto left_ms = static_cast<int64_t>(static_cast<double>(span - done) / speed);
  char tail[96];
  std::snprintf(tail, sizeof tail, "  %.1fx  %s left", speed, short_clock_text(left_ms).c_str());
  return tail;
}

// Percent first and the name last, so a narrow terminal cuts the name.
std::string progress_line(const Session& session) {
  const std::string& name = session.task->label;
  if (session.phase == Phase::kQueued) return "queued  " + name;
  if (session.phase == Phase::kNotStarted) return "not started  " + name;
  if (session.state == VIDEOCUT_PENDING ||
      (span_end_ms(session) < 0 && session.state < VIDEOCUT_DONE)) {
    return "starting  " + name;
  }
  const int64_t span = span_length_ms(session);
  const int64_t done = done_ms(session);
  const double percent =
      session.state == VIDEOCUT_DONE ? 100.0 : percent_of(done, span, session.percent);
  char head[160];
  std::snprintf(head, sizeof head, "%5.1f%%  %s of %s", percent, short_clock_text(done).c_str(),
                short_clock_text(span).c_str());
  std::string line = head;
  if (session.state == VIDEOCUT_DONE) {
    line += "  done";
  } else if (session.state == VIDEOCUT_CANCELLED) {
    line += "  cancelled";
  } else if (session.state == VIDEOCUT_FAILED) {
    line += "  failed";
  } else {
    line += speed_and_time_left(done, span, session.started_us);
  }
  return line + "  " + name;
}

// What all the sessions have written, for a batch's one line and -progress.
struct RunTotals {
  int64_t done_ms = 0;
  int64_t span_ms = 0;
  int64_t bytes = 0;
  int finished = 0;
  int failed = 0;
  bool every_span_known = true;
};

RunTotals totals_of(const std::vector<Session>& sessions) {
  RunTotals totals;
  for (const Session& session : sessions) {
    totals.done_ms += done_ms(session);
    if (span_known(session)) {
      totals.span_ms += session.phase == Phase::kFinished && session.state != VIDEOCUT_DONE
                            ? done_ms(session)
                            : span_length_ms(session);
    } else {
      totals.every_span_known = false;
    }
    totals.bytes += session.written_bytes;
    if (session.phase == Phase::kFinished || session.phase == Phase::kNotStarted) {
      ++totals.finished;
      if (session.state != VIDEOCUT_DONE) ++totals.failed;
    }
  }
  return totals;
}

std::string batch_line(const std::vector<Session>& sessions, const std::string& label,
                       int64_t started_us) {
  const RunTotals totals = totals_of(sessions);
  char head[200];
  std::snprintf(head, sizeof head, "%5.1f%%  %s of %s  %d of %zu jobs",
                totals.finished == static_cast<int>(sessions.size())
                    ? 100.0
                    : percent_of(totals.done_ms, totals.span_ms, 0.0),
                short_clock_text(totals.done_ms).c_str(),
                totals.every_span_known ? short_clock_text(totals.span_ms).c_str() : "?",
                totals.finished, sessions.size());
  std::string line = head;
  if (totals.failed > 0) line += "  " + std::to_string(totals.failed) + " failed";
  if (totals.finished < static_cast<int>(sessions.size()) && totals.every_span_known) {
    line += speed_and_time_left(totals.done_ms, totals.span_ms, started_us);
  }
  return line + "  " + label;
}

size_t terminal_width() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultTerminalWidth;
}

// On a terminal, one line per cut (or one for the batch) redrawn in place;
// otherwise plain lines: one when a cut starts, one a second while it runs
// and one when it ends.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(const RunDisplay& display)
      : display_(display), terminal_(isatty(STDERR_FILENO) == 1), started_us_(now_us()) {}

  void update(std::vector<Session>& sessions, bool force) {
    const int64_t now = now_us();
    report(sessions, now, false);
    if (!display_.stats) return;
    if (terminal_) {
      if (force || now - last_redraw_us_ >= kTerminalRedrawUs) {
        redraw(sessions);
        last_redraw_us_ = now;
      }
      return;
    }
    if (display_.one_line) {
      // A line a second, however many jobs start meanwhile.
      if (now - last_redraw_us_ >= kPlainLineIntervalUs) {
        print(batch_line(sessions, display_.one_line_label, started_us_));
        last_redraw_us_ = now;
      }
      return;
    }
    for (Session& session : sessions) {
      if (session.phase == Phase::kRunning &&
          now - session.last_plain_line_us >= kPlainLineIntervalUs) {
        print(progress_line(session));
        session.last_plain_line_us = now;
      }
    }
  }

  // A failure gets its own error line later, so no plain line here.
  void session_finished(const Session& session, std::vector<Session>& sessions) {
    if (!display_.stats) return;
    if (terminal_) {
      redraw(sessions);
    } else if (!display_.one_line && session.state != VIDEOCUT_FAILED) {
      print(progress_line(session));
    }
  }

  void close(std::vector<Session>& sessions) {
    report(sessions, now_us(), true);
    if (!display_.stats) return;
    if (terminal_) {
      redraw(sessions);
    } else if (display_.one_line) {
      print(batch_line(sessions, display_.one_line_label, started_us_));
    }
    flush_or_stop(stderr);
  }

 private:
  void report(const std::vector<Session>& sessions, int64_t now, bool final) {
    if (display_.report == nullptr) return;
    const RunTotals totals = totals_of(sessions);
    const double wall_ms = static_cast<double>(now - started_us_) / 1000.0;
    ProgressReport::Totals written;
    written.out_time_ms = totals.done_ms;
    written.total_size_bytes = totals.bytes;
    written.speed = wall_ms > 0 ? static_cast<double>(totals.done_ms) / wall_ms : 0.0;
    display_.report->update(written, now, final);
  }

  static void print(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    flush_or_stop(stderr);
  }

  void redraw(std::vector<Session>& sessions) {
    if (lines_drawn_ > 0) std::fprintf(stderr, "\x1b[%dA", lines_drawn_);
    const size_t width = terminal_width();
    std::vector<std::string> shown;
    if (display_.one_line) {
      shown.push_back(batch_line(sessions, display_.one_line_label, started_us_));
    } else {
      for (const Session& session : sessions) shown.push_back(progress_line(session));
    }
    for (std::string& line : shown) {
      if (line.size() >= width) line.resize(width - 1);
      std::fprintf(stderr, "\r\x1b[2K%s\n", line.c_str());
    }
    lines_drawn_ = static_cast<int>(shown.size());
    flush_or_stop(stderr);
  }

  const RunDisplay& display_;
  const bool terminal_;
  const int64_t started_us_;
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
  struct stat status = {};
  if (!session.task->write_path.empty() && stat(session.task->write_path.c_str(), &status) == 0) {
    session.written_bytes = status.st_size;
    session.outcome->largest_partial_bytes =
        std::max<int64_t>(session.outcome->largest_partial_bytes, status.st_size);
  }
}

// Starts the session in a free slot; false when all slots are taken for now.
bool start_session(Session& session, std::vector<Session>& sessions, ProgressDisplay& display) {
  const CutTask& task = *session.task;
  char error_text[kErrorTextCapacity] = {};
  const int id =
      videocut_start_with(task.in_path.c_str(), task.out_path.c_str(), task.from_ms, task.to_ms,
                          task.options.c_str(), error_text, sizeof error_text);
  if (id == VIDEOCUT_START_NO_FREE_SLOT) return false;
  if (id < 0) {
    session.phase = Phase::kFinished;
    session.state = VIDEOCUT_FAILED;
    session.outcome->state = VIDEOCUT_FAILED;
    session.outcome->start_refusal = id;
    session.outcome->refusal_text = error_text;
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
    if (result.is_object()) outcome.reason = value_or<std::string>(result, "reason", "");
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
  const int64_t deadline_us = now_us() + kCancelWaitUs;
  for (Session& session : sessions) {
    if (session.phase == Phase::kRunning) {
      // A cut that completed just before the cancel keeps its whole output.
      while (videocut_status(session.id) < VIDEOCUT_DONE && now_us() < deadline_us) {
        pause_briefly();
      }
      if (videocut_status(session.id) < VIDEOCUT_DONE) {
        // Still opening a FIFO that no writer opened, which no cancel ends:
        // it has written nothing, and the tool ends without waiting for it.
        session.state = VIDEOCUT_CANCELLED;
        session.outcome->state = VIDEOCUT_CANCELLED;
        session.phase = Phase::kFinished;
        continue;
      }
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
  // A closed pipe shows as EPIPE on the write instead, which stops the run.
  signal(SIGPIPE, SIG_IGN);
}

int stopped() {
  return g_stop_signal;
}

void hold_stop_signals() {
  g_holding_stops = 1;
}

void flush_or_stop(FILE* stream) {
  if (std::fflush(stream) == 0 && std::ferror(stream) == 0) return;
  if (errno == EPIPE) note_stop_signal(kClosedPipe);
  std::clearerr(stream);
}

void set_log_level(int level) {
  videocut_set_log_level(level);
}

CutRun run_cuts(const std::vector<CutTask>& tasks, const RunDisplay& shown) {
  CutRun run;
  run.outcomes.resize(tasks.size());
  std::vector<Session> sessions(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    sessions[i].task = &tasks[i];
    sessions[i].outcome = &run.outcomes[i];
  }
  ProgressDisplay display(shown);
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
