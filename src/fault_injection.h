/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Test-only seam that makes the Nth call of a chosen step fail, so tests can
// reach every failure exit. Built only with VIDEOCUT_FAULT_INJECTION; in every
// other build each check is a constant false and compiles away.
//
// A test chooses the step by setting the environment variable
// VIDEOCUT_FAULT to "<step>:<n>", e.g. "seek:1". Calls are counted per step
// from the moment the variable's text changes; only the nth call of that
// step fails. Unset or unparsable: nothing fails.
#pragma once

enum class Step {
  open_input,
  stream_info,
  output_context,
  alloc,
  new_stream,
  codec_params,
  output_open,
  header,
  seek,
  write_frame,
  trailer,
  probe_open,
  probe_stream_info,
};

#if VIDEOCUT_FAULT_INJECTION

// True when this call of step is the one chosen to fail.
bool fault_injected(Step step);
// As above, and sets *error to an I/O error code when it fires.
bool fault_injected(Step step, int* error);

#else

constexpr bool fault_injected(Step) {
  return false;
}
constexpr bool fault_injected(Step, int*) {
  return false;
}

#endif
