// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target: the fuzzed bytes as a media file, described by the probe.
// The report must always be one whole JSON object.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "videocut.h"

namespace {
std::string g_input;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_ffmpeg();
  g_input = fuzz_support::scratch_dir() + "/probe-input";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::write_input(g_input, data, size);
  if (!fuzz_support::is_json_object(videocut_probe(g_input.c_str()))) std::abort();
  return 0;
}
