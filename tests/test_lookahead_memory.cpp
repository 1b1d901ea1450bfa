// SPDX-License-Identifier: LGPL-2.1-or-later
// The packets read ahead while looking for the first video packet are
// bounded in bytes as well as in number: a file whose video starts late,
// after large frames of another stream, is cut without holding those frames.
// Peak memory is read from the process itself, before and after the cut.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// The frames before the video come to 184 MB; a bounded look-ahead holds a
// few tens of MiB of them, plus what the muxer buffers to interleave.
constexpr int64_t kPeakGrowthLimitBytes = int64_t{100} << 20;

// Matroska: H.264 video from 100 s, and before it, from 0, a second video
// stream of 1280x720 raw grey frames (900 KiB each, 2 per second).
std::string late_video_after_large_frames() {
  return fixture("late_video_large_frames.mkv",
                 "-itsoffset 100 -f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                 "-f lavfi -i color=c=gray:size=1280x720:rate=2:duration=102 "
                 "-map 0 -map 1 -c:v:0 libx264 -preset ultrafast -pix_fmt:v:0 yuv420p "
                 "-c:v:1 rawvideo -pix_fmt:v:1 gray");
}

// The process's peak resident size so far.
int64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

TEST(LookaheadMemory, LateVideoAfterLargeFramesKeepsThePeakSmall) {
  const std::string in = late_video_after_large_frames();
  const std::string dir = scratch_dir("lookahead_memory");
  const int64_t before = peak_resident_bytes();
  ASSERT_GT(before, 0);
  const CutOutcome cut = run_cut(in, dir + "/out.nut", 0, -1);
  const int64_t growth = peak_resident_bytes() - before;
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(read_streams(dir + "/out.nut").size(), 2u);
  std::filesystem::remove_all(dir);
  // Sanitizers keep freed memory aside and shadow it, so only a plain
  // build's peak says what the look-ahead holds; the cut itself is checked
  // in every build.
  if (!kSanitized) {
    EXPECT_LT(growth, kPeakGrowthLimitBytes) << "peak grew by " << (growth >> 20) << " MiB";
  }
  std::printf("peak resident growth of the cut: %lld MiB\n", static_cast<long long>(growth >> 20));
}

}  // namespace
