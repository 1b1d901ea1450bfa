// SPDX-License-Identifier: LGPL-2.1-or-later
// Inputs and outputs that stall: a server that never answers, answers in
// part or drips, a pipe or FIFO nobody writes, a file followed by a huge
// hole, a TCP peer that never reads. A cancel or a free ends each cut within
// a second, and a probe of each returns within its stated bounds. Servers
// listen on 127.0.0.1 only and stop by themselves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/session.h"
#include "support/stall_server.h"
#include "videocut.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr auto kCancelLimit = std::chrono::seconds(1);
// Long enough for the cut to be deep in its stall before it is cancelled.
constexpr auto kStallBeforeCancel = std::chrono::milliseconds(400);
constexpr int kServerLifetimeSeconds = 60;
// What a loaded machine (and a sanitizer build) may add to a stated bound.
constexpr auto kBoundMargin = std::chrono::seconds(8);
constexpr auto kStallBound = std::chrono::milliseconds(VIDEOCUT_PROBE_STALL_MS);
constexpr auto kScanBound = std::chrono::milliseconds(VIDEOCUT_PROBE_SCAN_MS);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 20 Mb/s MPEG-2 in MPEG-TS, 10 s: far more than a socket buffers.
std::string heavy_ts() {
  return fixture("stall_heavy_10s.ts",
                 "-f lavfi -i testsrc=size=640x480:rate=25:duration=10 -c:v mpeg2video "
                 "-b:v 20M -minrate 20M -maxrate 20M -bufsize 4M -g 25");
}

// 4 s raw H.264 elementary stream, key frame every second.
std::string raw_h264() {
  return fixture("stall_raw_4s.h264",
                 "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -c:v libx264 "
                 "-preset ultrafast -g 25 -f h264");
}

struct CutEnding {
  int state = -1;
  double seconds = 0;  // from the cancel (or free) to the end
};

// Starts a cut, lets it stall, then cancels it and waits for its end (or,
// with free_only, frees it without a cancel first).
CutEnding stop_stalled_cut(const std::string& in, const std::string& out, bool free_only) {
  const int id = videocut_start(in.c_str(), out.c_str(), 0, -1);
  EXPECT_GE(id, 0);
  if (id < 0) return {};
  SessionHolder holder(id);
  std::this_thread::sleep_for(kStallBeforeCancel);
  EXPECT_EQ(videocut_status(id), VIDEOCUT_RUNNING) << "the cut did not stall";
  CutEnding ending;
  const auto start = Clock::now();
  if (free_only) {
    holder.release();
    ending.seconds = seconds_since(start);
    return ending;
  }
  videocut_cancel(id);
  wait_until([id] { return is_final_state(videocut_status(id)); }, std::chrono::seconds(30));
  ending.seconds = seconds_since(start);
  ending.state = videocut_status(id);
  holder.release();
  return ending;
}

struct StalledServerCase {
  const char* name;
  const char* mode;
};

class StalledServerTest : public ::testing::TestWithParam<StalledServerCase> {
 protected:
  std::string dir_ = scratch_dir(std::string("stalled_server_") + GetParam().name + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_P(StalledServerTest, CancelEndsTheCutWithinASecond) {
  StallServer server(GetParam().mode, kServerLifetimeSeconds, h264_aac_ts());
  ASSERT_GT(server.port(), 0);
  const std::string out = dir_ + "/out.mkv";
  const CutEnding ending = stop_stalled_cut(server.url("http", "in.ts"), out, false);
  EXPECT_EQ(ending.state, VIDEOCUT_CANCELLED);
  EXPECT_LT(ending.seconds, std::chrono::duration<double>(kCancelLimit).count());
  EXPECT_FALSE(fs::exists(out));
}

TEST_P(StalledServerTest, FreeEndsTheCutWithinASecond) {
  StallServer server(GetParam().mode, kServerLifetimeSeconds, h264_aac_ts());
  ASSERT_GT(server.port(), 0);
  const std::string out = dir_ + "/out.mkv";
  const CutEnding ending = stop_stalled_cut(server.url("http", "in.ts"), out, true);
  EXPECT_LT(ending.seconds, std::chrono::duration<double>(kCancelLimit).count());
  EXPECT_FALSE(fs::exists(out));
}

TEST_P(StalledServerTest, ProbeGivesUpWithinItsBound) {
  // The drip never stops delivering, so it is bounded by the server's own
  // end; every other case by the stall limit.
  const bool drips = std::string(GetParam().mode) == "drip";
  const int lifetime = drips ? 4 : kServerLifetimeSeconds;
  StallServer server(GetParam().mode, lifetime, h264_aac_ts());
  ASSERT_GT(server.port(), 0);
  const auto start = Clock::now();
  const std::string text = videocut_probe(server.url("http", "in.ts").c_str());
  const auto bound = (drips ? std::chrono::seconds(lifetime) : kStallBound) + kBoundMargin;
  EXPECT_LT(seconds_since(start), std::chrono::duration<double>(bound).count()) << text;
  EXPECT_EQ(json_object_error(text), "") << text;
  if (text.find("\"ok\":false") != std::string::npos) {
    EXPECT_TRUE(text.find("\"error\":\"open: ") != std::string::npos ||
                text.find("\"error\":\"no stream info\"") != std::string::npos)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Http, StalledServerTest,
                         ::testing::Values(StalledServerCase{"never_answers", "silent"},
                                           StalledServerCase{"headers_only", "headers"},
                                           StalledServerCase{"half_a_body", "half"},
                                           StalledServerCase{"drip", "drip"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StalledOutput, CancelEndsACutToAPeerThatNeverReads) {
  const std::string in = heavy_ts();
  StallServer server("sink", kServerLifetimeSeconds);
  ASSERT_GT(server.port(), 0);
  const CutEnding ending = stop_stalled_cut(in, server.url("tcp", "out.ts"), false);
  EXPECT_EQ(ending.state, VIDEOCUT_CANCELLED);
  EXPECT_LT(ending.seconds, std::chrono::duration<double>(kCancelLimit).count());
}

TEST(StalledOutput, FreeEndsACutToAPeerThatNeverReads) {
  const std::string in = heavy_ts();
  StallServer server("sink", kServerLifetimeSeconds);
  ASSERT_GT(server.port(), 0);
  const CutEnding ending = stop_stalled_cut(in, server.url("tcp", "out.ts"), true);
  EXPECT_LT(ending.seconds, std::chrono::duration<double>(kCancelLimit).count());
}

// A pipe with a writer that never writes.
class SilentPipe {
 public:
  SilentPipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~SilentPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string url() const { return "pipe:" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
};

// A FIFO held open for writing (so opening it does not wait) and never written.
class SilentFifo {
 public:
  explicit SilentFifo(const std::string& path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    fd_ = open(path.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
  }
  ~SilentFifo() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(StalledPipe, CancelEndsACutOfAPipeNobodyWrites) {
  const std::string dir = scratch_dir("stalled_pipe_cancel");
  SilentPipe pipe;
  const CutEnding ending = stop_stalled_cut(pipe.url(), dir + "/out.mkv", false);
  EXPECT_EQ(ending.state, VIDEOCUT_CANCELLED);
  EXPECT_LT(ending.seconds, std::chrono::duration<double>(kCancelLimit).count());
  EXPECT_FALSE(fs::exists(dir + "/out.mkv"));
}

TEST(StalledPipe, CancelEndsACutOfAFifoNobodyWrites) {
  const std::string dir = scratch_dir("stalled_fifo_cancel");
  SilentFifo fifo(dir + "/in.fifo");
  const CutEnding ending = stop_stalled_cut(dir + "/in.fifo", dir + "/out.mkv", false);
  EXPECT_EQ(ending.state, VIDEOCUT_CANCELLED);
  EXPECT_LT(ending.seconds, std::chrono::duration<double>(kCancelLimit).count());
  EXPECT_FALSE(fs::exists(dir + "/out.mkv"));
}

TEST(StalledPipe, ProbeOfAPipeNobodyWritesGivesUpAfterTheStallLimit) {
  SilentPipe pipe;
  const auto start = Clock::now();
  const std::string text = videocut_probe(pipe.url().c_str());
  const double seconds = seconds_since(start);
  EXPECT_LT(seconds, std::chrono::duration<double>(kStallBound + kBoundMargin).count());
  EXPECT_GE(seconds, std::chrono::duration<double>(kStallBound).count() - 0.5);
  EXPECT_EQ(text.rfind("{\"ok\":false,\"error\":\"open: ", 0), 0u) << text;
}

// A raw H.264 stream followed by a 1 TiB hole that reads as zeros: no read
// ever stalls, but no packet ever comes. The parser's gathering limit ends
// the input at the hole, so the cut ends by itself within moments (a cancel
// during it is tested with the limit, in test_gathering_limit.cpp).
class HoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    input_ = dir_ + "/holed.h264";
    fs::copy_file(raw_h264(), input_);
    ASSERT_EQ(truncate(input_.c_str(), off_t{1} << 40), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, input_;
};

// Without the limit the cut read the hole for many minutes.
constexpr auto kHoleCutLimit = std::chrono::seconds(10);

TEST_F(HoleTest, CutEndsByItselfAtTheHole) {
  const auto start = Clock::now();
  const CutOutcome cut = run_cut(input_, dir_ + "/out.mkv", 0, -1);
  EXPECT_LT(seconds_since(start), std::chrono::duration<double>(kHoleCutLimit).count());
  EXPECT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_TRUE(fs::exists(dir_ + "/out.mkv"));
}

// A 12 s HLS playlist of 4 s MPEG-TS segments (124 KB each), audio and
// video.
std::string probe_playlist() {
  return fixture("stall_hls_12s.m3u8",
                 h264_aac_inputs(12) +
                     " -c:v libx264 -preset ultrafast -bf 0 -g 50 -pix_fmt yuv420p -c:a aac "
                     "-ac 2 -b:a 64k -f hls -hls_time 4 -hls_list_size 0");
}

struct PlaylistProbeCase {
  const char* name;
  const char* mode;      // of the server: how the first segment comes
  const char* expected;  // the text's start
};

void PrintTo(const PlaylistProbeCase& c, std::ostream* os) {
  *os << c.name;
}

const PlaylistProbeCase kPlaylistProbes[] = {
    // The first segment trickles for longer than the stall limit: its bytes
    // are delivery, so the stream information is read whole.
    {"SegmentTrickles", "hlsdrip",
     "{\"ok\":true,\"duration_ms\":12000,\"format\":\"hls\",\"streams\":[{\"index\":0,"
     "\"type\":\"video\",\"codec\":\"h264\",\"width\":320,\"height\":240,"},
    // It stops after its stream tables: the probe says it has no parameters
    // rather than reporting zeros.
    {"SegmentStalls", "hlsstall",
     "{\"ok\":false,\"error\":\"" VIDEOCUT_PROBE_ERROR_NO_PARAMETERS "\"}"},
};

class PlaylistProbeTest : public ::testing::TestWithParam<PlaylistProbeCase> {};

TEST_P(PlaylistProbeTest, SegmentBytesCountAsDelivery) {
  const PlaylistProbeCase& c = GetParam();
  const std::string playlist = probe_playlist();
  StallServer server(c.mode, kServerLifetimeSeconds, playlist);
  ASSERT_GT(server.port(), 0);
  const std::string url = server.url("http", fs::path(playlist).filename().string());
  const std::string text = videocut_probe(url.c_str());
  EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
  if (text.rfind("{\"ok\":true", 0) == 0) {
    EXPECT_NE(text.find("\"type\":\"audio\",\"codec\":\"aac\",\"width\":0,\"height\":0,"
                        "\"fps\":0.000,\"channels\":2,\"sample_rate\":48000,"),
              std::string::npos)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PlaylistProbeTest, ::testing::ValuesIn(kPlaylistProbes),
                         [](const auto& info) { return std::string(info.param.name); });

// Network inputs that behave keep working.
TEST(NetworkInput, AFullHttpFileProbesAndCutsAsTheLocalFile) {
  const std::string in = h264_aac_mp4();
  StallServer server("full", kServerLifetimeSeconds, in);
  ASSERT_GT(server.port(), 0);
  const std::string url = server.url("http", "in.mp4");
  const std::string local = videocut_probe(in.c_str());
  const std::string remote = videocut_probe(url.c_str());
  EXPECT_EQ(remote, local);

  const std::string out = scratch_dir("network_full_file") + "/out.mkv";
  const int id = videocut_start(url.c_str(), out.c_str(), 4000, 8000);
  ASSERT_GE(id, 0);
  SessionHolder holder(id);
  EXPECT_EQ(wait_for_final_state(id), VIDEOCUT_DONE) << videocut_result(id);
  expect_video_range(in, out, 4000, 8000);
}

TEST(NetworkInput, AnEndlessStreamProbesWithinTheScanBound) {
  StallServer server("endless", kServerLifetimeSeconds, h264_aac_ts());
  ASSERT_GT(server.port(), 0);
  const auto start = Clock::now();
  const std::string text = videocut_probe(server.url("http", "live.ts").c_str());
  EXPECT_LT(seconds_since(start), std::chrono::duration<double>(kScanBound + kBoundMargin).count());
  EXPECT_NE(text.find("\"ok\":true,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"format\":\"mpegts\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"keyframes_ms\":[]"), std::string::npos) << text;
}

TEST(NetworkInput, ALivePlaylistProbesWithinTheScanBound) {
  const std::string dir = scratch_dir("live_playlist_probe");
  fs::copy_file(h264_aac_ts(), dir + "/segment0.ts");
  // No end tag: a player reloads it for ever, waiting for more segments.
  write_file(dir + "/live.m3u8",
             "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:24\n#EXT-X-MEDIA-SEQUENCE:0\n"
             "#EXTINF:24.0,\nsegment0.ts\n");
  const auto start = Clock::now();
  const std::string text = videocut_probe((dir + "/live.m3u8").c_str());
  EXPECT_LT(seconds_since(start), std::chrono::duration<double>(kScanBound + kBoundMargin).count());
  EXPECT_NE(text.find("\"ok\":true,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"format\":\"hls\""), std::string::npos) << text;
}

}  // namespace
