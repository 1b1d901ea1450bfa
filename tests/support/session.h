/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Running sessions from tests: bounded waits for a session's state, a holder
// that frees a slot at the end of a scope, and one cut run to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace testing_support {

// Long enough for any fixture cut on a loaded machine; a hang fails instead of
// blocking the suite.
constexpr std::chrono::seconds kSessionWaitLimit{120};

// Polls condition until it holds or limit passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = kSessionWaitLimit);

// Done, cancelled or failed.
bool is_final_state(int state);

// The session's state once it is final, or the last state seen when the wait
// ran out.
int wait_for_final_state(int id);

// Frees a started session at the end of a scope, so that a failed assertion
// leaves no slot in use for the next test of the same process.
class SessionHolder {
 public:
  explicit SessionHolder(int id) : id_(id) {}
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;
  ~SessionHolder() { release(); }
  int id() const { return id_; }
  void release();

 private:
  int id_;
};

struct CutOutcome {
  int state = -1;      // the final state; -1 when the start was refused or the wait ran out
  std::string result;  // the result text, or why there is none
  std::string progress;
};

// Starts a cut, waits (bounded) for it to end, reads its reports and frees
// its slot.
CutOutcome run_cut(const std::string& in, const std::string& out, int64_t start_ms, int64_t end_ms);

// The same through videocut_start_with and an options text; a refused start
// gives state -1 and its code and error text in result.
CutOutcome run_cut_with(const std::string& in, const std::string& out, int64_t start_ms,
                        int64_t end_ms, const std::string& options);

}  // namespace testing_support
