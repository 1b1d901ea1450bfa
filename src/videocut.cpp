// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's boundary: the session table, the session functions and the
// version text.

#include "videocut.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cut_options.h"
#include "cut_worker.h"
#include "exact_rules.h"
#include "json_text.h"
#include "session.h"

extern "C" {
#include <libavformat/version.h>
#include <libavutil/log.h>
}

namespace {

constexpr int kSessionCount = VIDEOCUT_SLOT_COUNT;
constexpr size_t kVersionCapacity = 128;
// Escaped texts are never cut: a path or failure text may hold any bytes.
constexpr size_t kEscapedErrorCapacity = escaped_capacity(sizeof(Session::error));
constexpr size_t kEscapedReasonCapacity = escaped_capacity(sizeof(Session::reason));
constexpr size_t kEscapedPathCapacity = escaped_capacity(kMaxPathLength);
// The longest plain result text: its keys, six 64-bit numbers and the
// escaped path; a session with options adds its choice and ranges.
constexpr size_t kResultTextBound = 384 + kEscapedPathCapacity;
static_assert(kResultTextBound + kChoiceCapacity + kRangesCapacity <= sizeof(Session::result_json),
              "a result text could be cut");
constexpr const char* kBadIdText = "{\"error\":\"bad id\"}";

// Zero-initialised static storage: every slot is free at load.
Session g_sessions[kSessionCount];
char g_version[kVersionCapacity];

const char* format_version() {
  std::snprintf(g_version, sizeof g_version, "%s (libavformat %d.%d.%d)", VIDEOCUT_VERSION_STRING,
                LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
  return g_version;
}

}  // namespace

// Ties a thread to the work it runs; owned by the session's worker field.
struct WorkerLaunch {
  pthread_t thread;
  void (*entry)(Session*);
  Session* argument;
};

namespace {

void* vc_tramp(void* launch_pointer) {
  auto* launch = static_cast<WorkerLaunch*>(launch_pointer);
  launch->entry(launch->argument);
  return nullptr;
}

Session* accepted_session(int id) {
  if (static_cast<uint32_t>(id) >= kSessionCount) return nullptr;
  Session* session = &g_sessions[id];
  return session->in_use.load(std::memory_order_acquire) ? session : nullptr;
}

bool is_filled(const char* text) {
  return text != nullptr && text[0] != '\0';
}

bool start_arguments_valid(const char* in_path, const char* out_path, int64_t start_ms,
                           int64_t end_ms) {
  if (!is_filled(in_path) || !is_filled(out_path)) return false;
  if (start_ms < 0) return false;
  if (end_ms >= 0 && start_ms >= end_ms) return false;
  return std::strlen(in_path) <= kMaxPathLength && std::strlen(out_path) <= kMaxPathLength;
}

int lowest_free_slot() {
  for (int i = 0; i < kSessionCount; ++i) {
    if (!g_sessions[i].in_use.load(std::memory_order_acquire)) return i;
  }
  return -1;
}

void copy_path(char (&field)[kPathCapacity], const char* path) {
  std::snprintf(field, sizeof field, "%s", path);
}

void reset_session(Session& session, const char* in_path, const char* out_path, int64_t start_ms,
                   int64_t end_ms, const CutOptions* options) {
  session.state.store(VIDEOCUT_PENDING, std::memory_order_relaxed);
  session.cancel.store(0, std::memory_order_relaxed);
  copy_path(session.in_path, in_path);
  copy_path(session.out_path, out_path);
  store(session.start_ms, start_ms);
  session.requested_start_ms = start_ms;
  store(session.clock_offset_ms, 0);
  store(session.end_ms, end_ms);
  store(session.span_ms, 0);
  store(session.processed_ms, 0);
  store(session.total_ms, 0);
  store(session.packets, 0);
  store(session.actual_start_ms, -1);
  session.start_mode.store(0, std::memory_order_relaxed);
  store(session.encoded_pictures, 0);
  store(session.encoded_end_pictures, 0);
  store(session.out_size, 0);
  store(session.elapsed_ms, 0);
  session.error[0] = '\0';
  session.reason[0] = '\0';
  session.choice_json[0] = '\0';
  session.ranges_json[0] = '\0';
  session.progress_json[0] = '\0';
  session.result_json[0] = '\0';
  session.worker = nullptr;
  delete session.options;
  session.options = options;
}

// Starts the worker thread; nullptr when allocation or thread creation fails.
WorkerLaunch* launch_worker(Session& session) {
  auto* launch = static_cast<WorkerLaunch*>(std::calloc(1, sizeof(WorkerLaunch)));
  if (launch == nullptr) return nullptr;
  launch->entry = cut_thread;
  launch->argument = &session;
  if (pthread_create(&launch->thread, nullptr, vc_tramp, launch) != 0) {
    std::free(launch);
    return nullptr;
  }
  return launch;
}

int state_of(const Session& session) {
  return session.state.load(std::memory_order_acquire);
}

double percent_of(const Session& session, int state) {
  if (state == VIDEOCUT_DONE) return 100.0;
  if (const int64_t span_ms = load(session.span_ms); span_ms > 0) {
    const double percent = static_cast<double>(load(session.processed_ms)) * 100.0 / span_ms;
    return percent > 100.0 ? 100.0 : percent;
  }
  const int64_t start_ms = load(session.start_ms);
  const int64_t end_ms = load(session.end_ms);
  const double span = end_ms > start_ms ? static_cast<double>(end_ms - start_ms) : 1.0;
  int64_t progress = load(session.processed_ms) - start_ms;
  if (progress < 0) progress = 0;
  const double percent = static_cast<double>(progress) * 100.0 / span;
  return percent > 100.0 ? 100.0 : percent;
}

// A time of the input's clock on the clock the host asked in.
int64_t on_host_clock(const Session& session, int64_t input_ms) {
  return input_ms - load(session.clock_offset_ms);
}

// A join's progress is a time of its output; a plain cut's one of the input.
int64_t progress_on_host_clock(const Session& session, int64_t processed_ms) {
  if (load(session.span_ms) > 0) return processed_ms;
  return processed_ms > 0 ? on_host_clock(session, processed_ms) : 0;
}

bool starts_exactly(const Session& session) {
  return session.options != nullptr && session.options->start == StartChoice::kExact;
}

// What a session started with options adds to its result: its clock and
// streams once they are known (a final state publishes them).
void append_session_details(TextBuffer& text, const Session& session, int state) {
  const CutOptions& options = *session.options;
  text.append(",\"clock\":\"%s\"", clock_name(options.clock));
  if (options.clock == TimeClock::kFile) {
    text.append(",\"input_start_ms\":%lld", static_cast<long long>(load(session.clock_offset_ms)));
  }
  text.append(",\"dry_run\":%s", options.dry_run ? "true" : "false");
  if (starts_exactly(session)) {
    const auto mode = static_cast<StartMode>(session.start_mode.load(std::memory_order_relaxed));
    text.append(
        ",\"start\":\"exact\",\"start_mode\":\"%s\",\"encoded_pictures\":%lld,"
        "\"encoded_end_pictures\":%lld",
        start_mode_name(mode), static_cast<long long>(load(session.encoded_pictures)),
        static_cast<long long>(load(session.encoded_end_pictures)));
  }
  if (state == VIDEOCUT_DONE && session.choice_json[0] != '\0') {
    text.append(",%s", session.choice_json);
  }
  if (state == VIDEOCUT_DONE && session.ranges_json[0] != '\0') {
    text.append(",%s", session.ranges_json);
  }
}

void append_failure_details(TextBuffer& text, const Session& session) {
  if (session.reason[0] == '\0') return;
  char reason[kEscapedReasonCapacity];
  json_escape(session.reason, reason, sizeof reason);
  text.append(",\"reason\":\"%s\"", reason);
}

// Claims a slot and starts its worker; the slot takes the options (nullptr
// for none) when it accepts the session, else they are released here.
int start_session(const char* in_path, const char* out_path, int64_t start_ms, int64_t end_ms,
                  CutOptions* options) {
  if (!start_arguments_valid(in_path, out_path, start_ms, end_ms)) {
    delete options;
    return VIDEOCUT_START_BAD_ARGUMENTS;
  }
  const int id = lowest_free_slot();
  if (id < 0) {
    delete options;
    return VIDEOCUT_START_NO_FREE_SLOT;
  }
  Session& session = g_sessions[id];
  reset_session(session, in_path, out_path, start_ms, end_ms, options);
  WorkerLaunch* launch = launch_worker(session);
  if (launch == nullptr) return VIDEOCUT_START_NO_THREAD;
  session.worker = launch;
  // Published last: a call that sees the slot in use sees all of the above.
  session.in_use.store(1, std::memory_order_release);
  return id;
}

void write_error_text(char* error_text, size_t error_capacity, const char* text) {
  if (error_text != nullptr && error_capacity > 0) {
    std::snprintf(error_text, error_capacity, "%s", text);
  }
}

const char* start_refusal_text(int code) {
  switch (code) {
    case VIDEOCUT_START_BAD_ARGUMENTS:
      return "bad arguments: an empty or too long path, a negative start, or an end not after "
             "the start";
    case VIDEOCUT_START_NO_FREE_SLOT:
      return "every slot holds a session not yet freed";
    case VIDEOCUT_START_NO_THREAD:
      return "the worker thread could not be started";
    default:
      return "";
  }
}

// The options of a session, or the reason they are refused.
CutOptions* read_cut_options(const char* text, std::string* error) noexcept {
  auto* options = new (std::nothrow) CutOptions;
  if (options == nullptr) {
    *error = VIDEOCUT_ERROR_OOM;
    return nullptr;
  }
  if (!parse_cut_options(text, options, error)) {
    delete options;
    return nullptr;
  }
  return options;
}

}  // namespace

extern "C" VIDEOCUT_API int videocut_start(const char* in_path, const char* out_path,
                                           int64_t start_ms, int64_t end_ms) {
  return start_session(in_path, out_path, start_ms, end_ms, nullptr);
}

extern "C" VIDEOCUT_API int videocut_start_with(const char* in_path, const char* out_path,
                                                int64_t start_ms, int64_t end_ms,
                                                const char* options, char* error_text,
                                                size_t error_capacity) {
  write_error_text(error_text, error_capacity, "");
  std::string error;
  CutOptions* parsed = read_cut_options(options, &error);
  if (parsed == nullptr) {
    write_error_text(error_text, error_capacity, error.c_str());
    return VIDEOCUT_START_BAD_OPTIONS;
  }
  // A join's times are its ranges; the session spans them.
  if (!parsed->ranges.empty()) {
    if (start_ms != 0 || end_ms != -1) {
      delete parsed;
      write_error_text(error_text, error_capacity, "with \"ranges\", start_ms is 0 and end_ms -1");
      return VIDEOCUT_START_BAD_OPTIONS;
    }
    start_ms = parsed->ranges.front().start_ms;
    end_ms = parsed->ranges.back().end_ms;
  }
  const int id = start_session(in_path, out_path, start_ms, end_ms, parsed);
  if (id < 0) write_error_text(error_text, error_capacity, start_refusal_text(id));
  return id;
}

extern "C" VIDEOCUT_API int videocut_status(int id) {
  const Session* session = accepted_session(id);
  return session ? state_of(*session) : -1;
}

extern "C" VIDEOCUT_API void videocut_cancel(int id) {
  Session* session = accepted_session(id);
  if (session) session->cancel.store(1, std::memory_order_relaxed);
}

extern "C" VIDEOCUT_API void videocut_free(int id) {
  Session* session = accepted_session(id);
  if (session == nullptr) return;
  WorkerLaunch* launch = session->worker;
  session->cancel.store(1, std::memory_order_relaxed);
  if (launch != nullptr) {
    pthread_join(launch->thread, nullptr);  // joining also releases the handle
    std::free(launch);
    session->worker = nullptr;
  }
  delete session->options;
  session->options = nullptr;
  session->in_use.store(0, std::memory_order_release);
}

extern "C" VIDEOCUT_API const char* videocut_progress(int id) {
  Session* session = accepted_session(id);
  if (session == nullptr) return kBadIdText;
  const int state = state_of(*session);
  const int64_t processed_ms = load(session->processed_ms);
  TextBuffer text(session->progress_json, sizeof session->progress_json);
  text.append(
      "{\"state\":%d,\"percent\":%.1f,\"processed_ms\":%lld,\"total_ms\":%lld,"
      "\"packets\":%lld",
      state, percent_of(*session, state),
      static_cast<long long>(progress_on_host_clock(*session, processed_ms)),
      static_cast<long long>(load(session->total_ms)),
      static_cast<long long>(load(session->packets)));
  // An exact start's progress also counts the pictures it encoded.
  if (starts_exactly(*session)) {
    text.append(",\"encoded_pictures\":%lld",
                static_cast<long long>(load(session->encoded_pictures)));
  }
  text.append("}");
  return session->progress_json;
}

extern "C" VIDEOCUT_API const char* videocut_result(int id) {
  Session* session = accepted_session(id);
  if (session == nullptr) return kBadIdText;
  const int state = state_of(*session);
  TextBuffer text(session->result_json, sizeof session->result_json);
  if (state == VIDEOCUT_FAILED) {
    char error[kEscapedErrorCapacity];
    json_escape(session->error, error, sizeof error);
    text.append("{\"state\":%d,\"ok\":false,\"error\":\"%s\"", state, error);
    if (session->options != nullptr) append_failure_details(text, *session);
    text.append("}");
    return session->result_json;
  }
  char out_path[kEscapedPathCapacity];
  json_escape(session->out_path, out_path, sizeof out_path);
  const int64_t actual_start_ms = load(session->actual_start_ms);
  text.append(
      "{\"state\":%d,\"ok\":%s,\"out_path\":\"%s\",\"out_size_bytes\":%lld,"
      "\"actual_start_ms\":%lld,\"requested_start_ms\":%lld,\"end_ms\":%lld,"
      "\"packets_written\":%lld,\"elapsed_ms\":%lld",
      state, state == VIDEOCUT_DONE ? "true" : "false", out_path,
      static_cast<long long>(load(session->out_size)),
      static_cast<long long>(actual_start_ms < 0 ? actual_start_ms
                                                 : on_host_clock(*session, actual_start_ms)),
      static_cast<long long>(session->requested_start_ms),
      static_cast<long long>(on_host_clock(*session, load(session->end_ms))),
      static_cast<long long>(load(session->packets)),
      static_cast<long long>(load(session->elapsed_ms)));
  if (session->options != nullptr) append_session_details(text, *session, state);
  text.append("}");
  return session->result_json;
}

extern "C" VIDEOCUT_API void videocut_set_log_level(int level) {
#if VIDEOCUT_FFMPEG_BUNDLED
  (void)level;  // the private copy stays quiet
#else
  av_log_set_level(level);
#endif
}

extern "C" VIDEOCUT_API const char* videocut_version(void) {
  // Built once: concurrent callers then only read the buffer.
  static const char* const text = format_version();
  return text;
}
