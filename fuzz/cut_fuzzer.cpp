// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target: the fuzzed bytes as a media file and its cut. The last
// kChoiceBytes bytes choose the cut (cut_choice): the output container
// (Matroska, MP4, MOV, MPEG-TS or WebM), the start, the end and a point at
// which the cut is cancelled, so seeking, the end rules and the cancel paths
// are fuzzed with the copy. The rest is the input file. Each cut is waited
// for (bounded), freed and its output removed, so no worker or file outlives
// the input. A cancelled or failed cut that leaves its output behind, a
// finished one without it, or a result that is not one JSON object is a
// finding.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "videocut.h"

namespace {

// Well under libFuzzer's -timeout, so a slow cut is cancelled, not reported.
constexpr auto kCutWait = std::chrono::seconds(3);
constexpr auto kPollInterval = std::chrono::microseconds(200);

constexpr const char* kContainers[] = {".mkv", ".mp4", ".mov", ".ts", ".webm"};
constexpr size_t kContainerCount = sizeof kContainers / sizeof kContainers[0];

// The input's last bytes: container, start (2, little-endian), length (2),
// cancel point. A length of 0 cuts to the end; a cancel point of 0 never
// cancels, n cancels once the progress reaches (n - 1) % 101 percent. An
// input shorter than that is cut whole from 0 to the end into Matroska.
constexpr size_t kChoiceBytes = 6;
constexpr int kPercentSteps = 101;

struct CutChoice {
  size_t media_size;
  const char* extension;
  int64_t start_ms;
  int64_t end_ms;  // -1: to the end
  bool cancels;
  double cancel_percent;
};

unsigned little_endian16(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8;
}

CutChoice cut_choice(const uint8_t* data, size_t size) {
  if (size < kChoiceBytes) return {size, kContainers[0], 0, -1, false, 0.0};
  const uint8_t* choice = data + size - kChoiceBytes;
  const int64_t start_ms = little_endian16(choice + 1);
  const unsigned length_ms = little_endian16(choice + 3);
  const uint8_t cancel_point = choice[5];
  return {size - kChoiceBytes,
          kContainers[choice[0] % kContainerCount],
          start_ms,
          length_ms == 0 ? -1 : start_ms + length_ms,
          cancel_point != 0,
          static_cast<double>((cancel_point - 1) % kPercentSteps)};
}

std::string g_dir;
std::string g_input;

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

double percent_of(int id) {
  const char* progress = videocut_progress(id);
  const char* field = std::strstr(progress, "\"percent\":");
  return field ? std::strtod(field + std::strlen("\"percent\":"), nullptr) : 0.0;
}

// Polls until the cut ends or the wait runs out, cancelling it on the way
// once its progress reaches the chosen point.
int wait_for_final_state(int id, const CutChoice& choice) {
  const auto deadline = std::chrono::steady_clock::now() + kCutWait;
  bool cancelled = false;
  int state = videocut_status(id);
  while (state < VIDEOCUT_DONE && std::chrono::steady_clock::now() < deadline) {
    if (choice.cancels && !cancelled && percent_of(id) >= choice.cancel_percent) {
      videocut_cancel(id);
      cancelled = true;
    }
    std::this_thread::sleep_for(kPollInterval);
    state = videocut_status(id);
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_ffmpeg();
  g_dir = fuzz_support::scratch_dir();
  g_input = g_dir + "/cut-input";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CutChoice choice = cut_choice(data, size);
  fuzz_support::write_input(g_input, data, choice.media_size);
  const std::string out = g_dir + "/cut-output" + choice.extension;
  const int id = videocut_start(g_input.c_str(), out.c_str(), choice.start_ms, choice.end_ms);
  if (id < 0) std::abort();  // the arguments are valid and every slot is free
  const int state = wait_for_final_state(id, choice);
  if (!fuzz_support::is_json_object(videocut_result(id))) std::abort();
  videocut_free(id);  // cancels a cut that is still running and waits for it
  const bool kept = exists(out);
  if ((state == VIDEOCUT_FAILED || state == VIDEOCUT_CANCELLED) && kept) std::abort();
  if (state == VIDEOCUT_DONE && !kept) std::abort();
  std::remove(out.c_str());
  return 0;
}
