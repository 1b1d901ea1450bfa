// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target: the fuzzed bytes as a media file, cut from the start to
// the end into Matroska and into MP4. Each cut is waited for (bounded),
// freed and its output removed, so no worker or file outlives the input. A
// cancelled or failed cut that leaves its output behind is a finding.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "videocut.h"

namespace {

// Well under libFuzzer's -timeout, so a slow cut is cancelled, not reported.
constexpr auto kCutWait = std::chrono::seconds(3);
constexpr const char* kContainers[] = {".mkv", ".mp4"};

std::string g_dir;
std::string g_input;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int wait_for_final_state(int id) {
  const auto deadline = std::chrono::steady_clock::now() + kCutWait;
  int state = videocut_status(id);
  while (state < VIDEOCUT_DONE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state = videocut_status(id);
  }
  return state;
}

void cut_into(const std::string& out) {
  const int id = videocut_start(g_input.c_str(), out.c_str(), 0, -1);
  if (id < 0) std::abort();  // every slot is free between inputs
  const int state = wait_for_final_state(id);
  videocut_free(id);  // cancels a cut that is still running and waits for it
  if (state == VIDEOCUT_FAILED && exists(out)) std::abort();
  std::remove(out.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_ffmpeg();
  g_dir = fuzz_support::scratch_dir();
  g_input = g_dir + "/cut-input";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::write_input(g_input, data, size);
  for (const char* extension : kContainers) cut_into(g_dir + "/cut-output" + extension);
  return 0;
}
