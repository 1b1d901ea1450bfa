// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/session.h"

#include <thread>

#include "videocut.h"

namespace testing_support {

namespace {

constexpr std::chrono::milliseconds kPollInterval{2};

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // One last check, as the condition may have come true since the one that led here.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

bool is_final_state(int state) {
  return state == VIDEOCUT_DONE || state == VIDEOCUT_CANCELLED || state == VIDEOCUT_FAILED;
}

int wait_for_final_state(int id) {
  wait_until([id] { return is_final_state(videocut_status(id)); });
  return videocut_status(id);
}

// Setting -1 makes a second call do nothing, so a release by hand and the destructor free the slot
// once between them.
void SessionHolder::release() {
  if (id_ >= 0) videocut_free(id_);
  id_ = -1;
}

namespace {

// Takes over the started session: the holder frees it on return. A negative id is a refusal, so -3
// with the text "bad" gives "start refused: -3: bad".
CutOutcome run_started(int id, const char* refusal) {
  CutOutcome outcome;
  SessionHolder session(id);
  if (session.id() < 0) {
    outcome.result = "start refused: ";
    outcome.result += std::to_string(session.id());
    if (refusal[0] != '\0') outcome.result += std::string(": ") + refusal;
    return outcome;
  }
  const int state = wait_for_final_state(session.id());
  // After a wait that ran out the state stays -1, though the reports are still read.
  if (is_final_state(state)) outcome.state = state;
  // The reports are read into strings here, before the holder frees the session on return.
  outcome.result = videocut_result(session.id());
  outcome.progress = videocut_progress(session.id());
  return outcome;
}

}  // namespace

CutOutcome run_cut(const std::string& in, const std::string& out, int64_t start_ms,
                   int64_t end_ms) {
  return run_started(videocut_start(in.c_str(), out.c_str(), start_ms, end_ms), "");
}

CutOutcome run_cut_with(const std::string& in, const std::string& out, int64_t start_ms,
                        int64_t end_ms, const std::string& options) {
  // Zeroed, so that an untouched buffer reads as no error text.
  char error[256] = {};
  const int id = videocut_start_with(in.c_str(), out.c_str(), start_ms, end_ms, options.c_str(),
                                     error, sizeof error);
  return run_started(id, error);
}

}  // namespace testing_support
