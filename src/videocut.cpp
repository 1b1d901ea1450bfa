// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's boundary: the session table, the session functions and the
// version text.

#include "videocut.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cut_worker.h"
#include "json_text.h"
#include "session.h"

extern "C" {
#include <libavformat/version.h>
}

namespace {

constexpr int kSessionCount = VIDEOCUT_SLOT_COUNT;
constexpr size_t kVersionCapacity = 128;
// Escaped texts are never cut: a path or failure text may hold any bytes.
constexpr size_t kEscapedErrorCapacity = escaped_capacity(sizeof(Session::error));
constexpr size_t kEscapedPathCapacity = escaped_capacity(kMaxPathLength);
// The longest result text: its keys, six 64-bit numbers and the escaped path.
constexpr size_t kResultTextBound = 384 + kEscapedPathCapacity;
static_assert(kResultTextBound <= sizeof(Session::result_json), "a result text could be cut");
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
                   int64_t end_ms) {
  session.state.store(VIDEOCUT_PENDING, std::memory_order_relaxed);
  session.cancel.store(0, std::memory_order_relaxed);
  copy_path(session.in_path, in_path);
  copy_path(session.out_path, out_path);
  session.start_ms = start_ms;
  store(session.end_ms, end_ms);
  store(session.processed_ms, 0);
  store(session.total_ms, 0);
  store(session.packets, 0);
  store(session.actual_start_ms, -1);
  store(session.out_size, 0);
  store(session.elapsed_ms, 0);
  session.error[0] = '\0';
  session.progress_json[0] = '\0';
  session.result_json[0] = '\0';
  session.worker = nullptr;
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
  const int64_t end_ms = load(session.end_ms);
  const double span =
      end_ms > session.start_ms ? static_cast<double>(end_ms - session.start_ms) : 1.0;
  int64_t progress = load(session.processed_ms) - session.start_ms;
  if (progress < 0) progress = 0;
  const double percent = static_cast<double>(progress) * 100.0 / span;
  return percent > 100.0 ? 100.0 : percent;
}

}  // namespace

extern "C" VIDEOCUT_API int videocut_start(const char* in_path, const char* out_path,
                                           int64_t start_ms, int64_t end_ms) {
  if (!start_arguments_valid(in_path, out_path, start_ms, end_ms)) return -1;
  const int id = lowest_free_slot();
  if (id < 0) return -2;
  Session& session = g_sessions[id];
  reset_session(session, in_path, out_path, start_ms, end_ms);
  WorkerLaunch* launch = launch_worker(session);
  if (launch == nullptr) return -3;
  session.worker = launch;
  // Published last: a call that sees the slot in use sees all of the above.
  session.in_use.store(1, std::memory_order_release);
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
  session->in_use.store(0, std::memory_order_release);
}

extern "C" VIDEOCUT_API const char* videocut_progress(int id) {
  Session* session = accepted_session(id);
  if (session == nullptr) return kBadIdText;
  const int state = state_of(*session);
  std::snprintf(session->progress_json, sizeof session->progress_json,
                "{\"state\":%d,\"percent\":%.1f,\"processed_ms\":%lld,\"total_ms\":%lld,"
                "\"packets\":%lld}",
                state, percent_of(*session, state),
                static_cast<long long>(load(session->processed_ms)),
                static_cast<long long>(load(session->total_ms)),
                static_cast<long long>(load(session->packets)));
  return session->progress_json;
}

extern "C" VIDEOCUT_API const char* videocut_result(int id) {
  Session* session = accepted_session(id);
  if (session == nullptr) return kBadIdText;
  const int state = state_of(*session);
  if (state == VIDEOCUT_FAILED) {
    char error[kEscapedErrorCapacity];
    json_escape(session->error, error, sizeof error);
    std::snprintf(session->result_json, sizeof session->result_json,
                  "{\"state\":%d,\"ok\":false,\"error\":\"%s\"}", state, error);
    return session->result_json;
  }
  char out_path[kEscapedPathCapacity];
  json_escape(session->out_path, out_path, sizeof out_path);
  std::snprintf(session->result_json, sizeof session->result_json,
                "{\"state\":%d,\"ok\":%s,\"out_path\":\"%s\",\"out_size_bytes\":%lld,"
                "\"actual_start_ms\":%lld,\"requested_start_ms\":%lld,\"end_ms\":%lld,"
                "\"packets_written\":%lld,\"elapsed_ms\":%lld}",
                state, state == VIDEOCUT_DONE ? "true" : "false", out_path,
                static_cast<long long>(load(session->out_size)),
                static_cast<long long>(load(session->actual_start_ms)),
                static_cast<long long>(session->start_ms),
                static_cast<long long>(load(session->end_ms)),
                static_cast<long long>(load(session->packets)),
                static_cast<long long>(load(session->elapsed_ms)));
  return session->result_json;
}

extern "C" VIDEOCUT_API const char* videocut_version(void) {
  // Built once: concurrent callers then only read the buffer.
  static const char* const text = format_version();
  return text;
}
