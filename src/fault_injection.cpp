// SPDX-License-Identifier: LGPL-2.1-or-later
// The counting behind fault_injected; compiled into fault-injection builds
// only. Several workers may count at once, so the state is under a lock.

#include "fault_injection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace {

constexpr const char* kControlVariable = "VIDEOCUT_FAULT";

struct StepName {
  Step step;
  const char* name;
};

constexpr StepName kStepNames[] = {
    {Step::open_input, "open_input"},
    {Step::stream_info, "stream_info"},
    {Step::output_context, "output_context"},
    {Step::alloc, "alloc"},
    {Step::new_stream, "new_stream"},
    {Step::codec_params, "codec_params"},
    {Step::output_open, "output_open"},
    {Step::header, "header"},
    {Step::seek, "seek"},
    {Step::write_frame, "write_frame"},
    {Step::trailer, "trailer"},
    {Step::probe_open, "probe_open"},
    {Step::probe_stream_info, "probe_stream_info"},
};

struct Plan {
  std::string control;  // the variable's text the plan was read from
  bool armed = false;
  Step step = Step::open_input;
  long failing_call = 0;
  long calls = 0;
};

std::mutex g_plan_lock;
Plan g_plan;

// "<step>:<n>" with n at least 1; false for anything else.
bool parse_control(const std::string& control, Step* step, long* failing_call) {
  const size_t colon = control.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = control.substr(0, colon);
  char* end = nullptr;
  const long call = std::strtol(control.c_str() + colon + 1, &end, 10);
  if (end == control.c_str() + colon + 1 || *end != '\0' || call < 1) return false;
  for (const StepName& entry : kStepNames) {
    if (name == entry.name) {
      *step = entry.step;
      *failing_call = call;
      return true;
    }
  }
  return false;
}

void reread_plan() {
  const char* value = std::getenv(kControlVariable);
  const std::string control = value ? value : "";
  if (control == g_plan.control) return;
  g_plan = Plan{};
  g_plan.control = control;
  g_plan.armed = parse_control(control, &g_plan.step, &g_plan.failing_call);
}

}  // namespace

bool fault_injected(Step step) {
  std::lock_guard<std::mutex> hold(g_plan_lock);
  reread_plan();
  if (!g_plan.armed || g_plan.step != step) return false;
  return ++g_plan.calls == g_plan.failing_call;
}

bool fault_injected(Step step, int* error) {
  if (!fault_injected(step)) return false;
  *error = AVERROR(EIO);
  return true;
}
