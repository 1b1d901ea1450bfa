// SPDX-License-Identifier: LGPL-2.1-or-later
// A raw H.264 stream followed by a hole of 1 TiB (a sparse file): FFmpeg's
// parser would gather the zeros without end. The probe and the cut read the
// input as ending where the gathering grew past its limit, so they finish
// promptly within bounded memory, and a cancel lands at once. Peak memory is
// read from the process itself, before and after.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/expected.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// What one input may hold at once: a few times the gather limit, and what
// FFmpeg's own buffers take.
constexpr int64_t kPeakGrowthLimitBytes = int64_t{256} << 20;
// Far longer than either takes with the limit (0.2 s, 1 s under sanitizers),
// far shorter than without it (10 s for the probe, minutes for the cut).
constexpr auto kFinishLimit = std::chrono::seconds(10);
// A cancel lands within moments (under 60 ms measured): the parser flushes
// at most the limit. Without it a cancel took 2.2 s.
constexpr auto kCancelLimit = std::chrono::milliseconds(500);

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// 10 s of raw H.264 (Annex B), 320x240, key frame every 2 s.
std::string raw_h264() {
  return fixture("h264_10s.h264",
                 "-f lavfi -i testsrc=size=320x240:rate=25:duration=10 -c:v libx264 "
                 "-preset ultrafast -g 50 -pix_fmt yuv420p -f h264");
}

// The stream followed by a hole of 1 TiB that reads as zeros.
std::string raw_h264_before_hole(const std::string& dir) {
  const std::string path = dir + "/hole.h264";
  fs::copy_file(raw_h264(), path);
  fs::resize_file(path, fs::file_size(path) + (uint64_t{1} << 40));
  return path;
}

int64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

void expect_small_growth(int64_t before, const char* what) {
  const int64_t growth = peak_resident_bytes() - before;
  std::printf("peak resident growth of the %s: %lld MiB\n", what,
              static_cast<long long>(growth >> 20));
  // Sanitizers keep freed memory aside; only a plain build's peak counts.
  if (!kSanitized) {
    EXPECT_LT(growth, kPeakGrowthLimitBytes) << what;
  }
}

using Clock = std::chrono::steady_clock;

TEST(GatheringLimit, ProbeEndsPromptlyWithTheStreamsParameters) {
  const std::string dir = scratch_dir("gathering_probe");
  const std::string in = raw_h264_before_hole(dir);
  const int64_t before = peak_resident_bytes();
  const Clock::time_point start = Clock::now();
  const std::string text = videocut_probe(in.c_str());
  const auto took = Clock::now() - start;
  fs::remove_all(dir);
  EXPECT_LT(took, kFinishLimit);
  expect_small_growth(before, "probe");
  ASSERT_EQ(text.rfind("{\"ok\":true", 0), 0u) << text;
  EXPECT_NE(text.find("\"codec\":\"h264\",\"width\":320,\"height\":240,"), std::string::npos)
      << text;
}

TEST(GatheringLimit, CutCopiesTheStreamAndEndsAtTheHole) {
  const std::string dir = scratch_dir("gathering_cut");
  const std::string in = raw_h264_before_hole(dir);
  const std::string out = dir + "/cut.mkv";
  const int64_t before = peak_resident_bytes();
  const Clock::time_point start = Clock::now();
  const CutOutcome cut = run_cut(in, out, 0, -1);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, kFinishLimit);
  expect_small_growth(before, "cut");
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  // The stream's pictures but the last, which the gathered run holds.
  const int64_t written = json_integer(cut.result, "packets_written").value_or(-1);
  EXPECT_EQ(written, packet_count(out));
  EXPECT_GE(written, packet_count(raw_h264()) - 1);
  EXPECT_LT(fs::file_size(out), 2 * fs::file_size(raw_h264())) << "the zeros were copied";
  fs::remove_all(dir);
}

// Cancels at several moments of the cut, the gathering among them; each
// cancel lands within the bound.
TEST(GatheringLimit, CancelLandsAtOnce) {
  const std::string dir = scratch_dir("gathering_cancel");
  const std::string in = raw_h264_before_hole(dir);
  for (const int delay_ms : {0, 20, 50, 80, 120}) {
    const std::string out = dir + "/cut" + std::to_string(delay_ms) + ".mkv";
    SessionHolder session(videocut_start(in.c_str(), out.c_str(), 0, -1));
    ASSERT_GE(session.id(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const Clock::time_point cancelled = Clock::now();
    videocut_cancel(session.id());
    ASSERT_TRUE(wait_until([&] { return is_final_state(videocut_status(session.id())); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(kCancelLimit)))
        << "after " << delay_ms << " ms";
    const auto landed = Clock::now() - cancelled;
    std::printf("cancel after %d ms landed in %.1f ms\n", delay_ms,
                std::chrono::duration<double, std::milli>(landed).count());
  }
  fs::remove_all(dir);
}

}  // namespace
