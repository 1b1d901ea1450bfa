// SPDX-License-Identifier: LGPL-2.1-or-later
// Stopping and releasing sessions, the exact report texts in each state, and
// several cuts running at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Long inputs, still quick to make: 120 s of 160x120 at a tiny bit rate.
std::string long_inputs() {
  return "-f lavfi -i testsrc=size=160x120:rate=25:duration=120 "
         "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=120 "
         "-c:v libx264 -preset ultrafast -b:v 20k -g 50 -keyint_min 50 -sc_threshold 0 "
         "-pix_fmt yuv420p -c:a aac -ac 1 -b:a 16k";
}
std::string long_mp4() {
  return fixture("h264_aac_120s_160x120.mp4", long_inputs());
}
std::string long_ts() {
  return fixture("h264_aac_120s_160x120.ts", long_inputs());
}

// Feeds a file into a FIFO a little at a time, so that a session reading the
// FIFO is always in the middle of its copy until the feeder stops.
class SlowFeeder {
 public:
  SlowFeeder(const std::string& fifo, const std::string& source)
      : data_(file_text(source)), thread_([this, fifo] { feed(fifo); }) {}
  SlowFeeder(const SlowFeeder&) = delete;
  SlowFeeder& operator=(const SlowFeeder&) = delete;
  ~SlowFeeder() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kChunkBytes = 4096;
  static constexpr std::chrono::milliseconds kChunkPause{2};

  void feed(const std::string& fifo) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (size_t at = 0; at < data_.size() && !stop_; at += kChunkBytes) {
      const size_t length = std::min(kChunkBytes, data_.size() - at);
      if (write(fd, data_.data() + at, length) != static_cast<ssize_t>(length)) break;
      std::this_thread::sleep_for(kChunkPause);
    }
    close(fd);
  }

  const std::string data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A FIFO in dir; writes into it after its reader has gone fail with EPIPE
// instead of killing the test.
std::string make_fifo(const std::string& dir, const std::string& name) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string path = dir + "/" + name;
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  return path;
}

std::string progress_text(int state, int64_t total_ms) {
  return "{\"state\":" + std::to_string(state) +
         ",\"percent\":0.0,\"processed_ms\":0,\"total_ms\":" + std::to_string(total_ms) +
         ",\"packets\":0}";
}

struct LongResult {
  int state;
  bool ok;
  std::string escaped_out;
  int64_t out_size, actual_start, requested_start, end, packets, elapsed;
};

std::string result_text(const LongResult& r) {
  return "{\"state\":" + std::to_string(r.state) + ",\"ok\":" + (r.ok ? "true" : "false") +
         ",\"out_path\":\"" + r.escaped_out +
         "\",\"out_size_bytes\":" + std::to_string(r.out_size) +
         ",\"actual_start_ms\":" + std::to_string(r.actual_start) +
         ",\"requested_start_ms\":" + std::to_string(r.requested_start) +
         ",\"end_ms\":" + std::to_string(r.end) +
         ",\"packets_written\":" + std::to_string(r.packets) +
         ",\"elapsed_ms\":" + std::to_string(r.elapsed) + "}";
}

// The files in dir besides the named ones: a cut's new file beside its
// output while it copies.
int others_in(const std::string& dir, const std::vector<std::string>& named) {
  int others = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    bool listed = false;
    for (const std::string& name : named) listed = listed || entry.path() == name;
    if (!listed) ++others;
  }
  return others;
}

bool copying(int id) {
  return videocut_status(id) == VIDEOCUT_RUNNING &&
         json_integer(videocut_progress(id), "packets").value_or(0) > 0;
}

}  // namespace

// A cancel that arrives before the first packet is read: nothing is copied,
// the output is deleted and the counters stay 0. The cancel stops the set-up
// wherever it is, so the end is settled only when the input was opened by
// then.
TEST(Cancel, RightAfterStartDeletesOutput) {
  const std::string in = long_mp4();
  const std::string out = scratch_dir("CancelAtStart") + "/cut.mp4";
  SessionHolder session(videocut_start(in.c_str(), out.c_str(), 0, -1));
  ASSERT_GE(session.id(), 0);
  videocut_cancel(session.id());
  videocut_cancel(session.id());
  ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_CANCELLED);
  EXPECT_FALSE(fs::exists(out));
  const std::string result = videocut_result(session.id());
  const std::string progress = videocut_progress(session.id());
  if (result.find("\"end_ms\":-1") != std::string::npos) {
    EXPECT_EQ(result, result_text({VIDEOCUT_CANCELLED, false, out, 0, -1, 0, -1, 0, 0}));
    EXPECT_EQ(progress, progress_text(VIDEOCUT_CANCELLED, 0));
  } else {
    EXPECT_EQ(result,
              result_text({VIDEOCUT_CANCELLED, false, out, 0, -1, 0, input_end_ms(in), 0, 0}));
    EXPECT_EQ(progress, progress_text(VIDEOCUT_CANCELLED, duration_ms(in)));
  }
}

// A cancel in the middle of the copy stops it at the next packet: state 4,
// its new file gone and nothing at the output's name, out_size and elapsed_ms 0 whatever was
// copied.
TEST(Cancel, DuringCopyDeletesOutput) {
  const std::string dir = scratch_dir("CancelDuringCopy");
  const std::string in = long_ts();
  const std::string fifo = make_fifo(dir, "in.ts");
  const std::string out = dir + "/cut.mkv";
  SessionHolder session(videocut_start(fifo.c_str(), out.c_str(), 0, -1));
  ASSERT_GE(session.id(), 0);
  SlowFeeder feeder(fifo, in);
  ASSERT_TRUE(wait_until([&] { return copying(session.id()); }));
  // The cut writes a new file, which takes the output's name only when done.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(others_in(dir, {fifo}), 1);
  videocut_cancel(session.id());
  ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_CANCELLED);
  feeder.stop();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(others_in(dir, {fifo}), 0) << "the cancelled cut's new file stayed";

  const std::string result = videocut_result(session.id());
  const int64_t packets = json_integer(result, "packets_written").value_or(-1);
  EXPECT_GT(packets, 0);
  EXPECT_EQ(result,
            result_text({VIDEOCUT_CANCELLED, false, out, 0, expected_video(in, 0, -1).keyframe_ms,
                         0, json_integer(result, "end_ms").value_or(-1), packets, 0}));
}

// videocut_free on a session in the middle of its copy stops the worker and
// returns once it has ended: by then its new file is deleted.
TEST(Free, DuringCopyReturnsAfterWorkerEnded) {
  const std::string dir = scratch_dir("FreeDuringCopy");
  const std::string fifo = make_fifo(dir, "in.ts");
  const std::string out = dir + "/cut.mkv";
  SessionHolder session(videocut_start(fifo.c_str(), out.c_str(), 0, -1));
  const int id = session.id();
  ASSERT_GE(id, 0);
  SlowFeeder feeder(fifo, long_ts());
  ASSERT_TRUE(wait_until([&] { return copying(id); }));
  ASSERT_EQ(others_in(dir, {fifo}), 1) << "no new file beside the output";
  session.release();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(others_in(dir, {fifo}), 0) << "the freed cut's new file stayed";
  EXPECT_EQ(videocut_status(id), -1);
  feeder.stop();
  // The slot is free again, and no worker of the old session remains on it.
  SessionHolder next(videocut_start(h264_aac_mp4().c_str(), out.c_str(), 20000, -1));
  EXPECT_EQ(next.id(), id);
  EXPECT_EQ(wait_for_final_state(next.id()), VIDEOCUT_DONE);
  EXPECT_GT(packet_count(out), 0);
}

// A finished session ignores a cancel, and freeing it keeps its output.
TEST(Free, DoneSessionKeepsOutput) {
  const std::string in = h264_aac_mp4();
  const std::string out = scratch_dir("FreeDone") + "/cut.mp4";
  const int id = videocut_start(in.c_str(), out.c_str(), 9000, 20000);
  ASSERT_GE(id, 0);
  ASSERT_EQ(wait_for_final_state(id), VIDEOCUT_DONE);
  const std::string result = videocut_result(id);
  videocut_cancel(id);
  EXPECT_EQ(videocut_status(id), VIDEOCUT_DONE);
  EXPECT_EQ(videocut_result(id), result);
  videocut_free(id);
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(json_integer(result, "out_size_bytes"), size_on_disk(out));
  EXPECT_EQ(json_integer(result, "packets_written"), packet_count(out));
  expect_streams_start_with_video(out);
}

// The report texts of a session that has not got past opening its input (it
// reads a FIFO nobody writes yet), and of the same session once it failed.
// The output path shows every backslash doubled and the tab left out.
TEST(Reports, StartedThenFailedTexts) {
  const std::string dir = scratch_dir("ReportsStarted");
  const std::string fifo = make_fifo(dir, "in.ts");
  const std::string out = dir + "/back\\slash\ttab.mkv";
  const std::string escaped_out = dir + "/back\\\\slashtab.mkv";
  SessionHolder session(videocut_start(fifo.c_str(), out.c_str(), 1000, 5000));
  ASSERT_GE(session.id(), 0);
  const std::string first = videocut_progress(session.id());
  EXPECT_TRUE(first == progress_text(VIDEOCUT_PENDING, 0) ||
              first == progress_text(VIDEOCUT_RUNNING, 0))
      << first;
  ASSERT_TRUE(wait_until([&] { return videocut_status(session.id()) == VIDEOCUT_RUNNING; }));
  EXPECT_EQ(videocut_progress(session.id()), progress_text(VIDEOCUT_RUNNING, 0));
  EXPECT_EQ(videocut_result(session.id()),
            result_text({VIDEOCUT_RUNNING, false, escaped_out, 0, -1, 1000, 5000, 0, 0}));

  // An empty input: the writer opens and closes the FIFO at once.
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_FAILED);
  EXPECT_STREQ(videocut_result(session.id()),
               "{\"state\":5,\"ok\":false,\"error\":\"cannot open input\"}");
  EXPECT_EQ(videocut_progress(session.id()), progress_text(VIDEOCUT_FAILED, 0));
  EXPECT_FALSE(fs::exists(out));
}

// A finished cut's texts, with the numbers read from the output itself.
TEST(Reports, DoneTexts) {
  const std::string in = h264_aac_mp4();
  const std::string dir = scratch_dir("ReportsDone");
  const std::string out = dir + "/back\\slash\ttab.mp4";
  SessionHolder session(videocut_start(in.c_str(), out.c_str(), 9000, 20000));
  ASSERT_GE(session.id(), 0);
  ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_DONE);
  const std::string result = videocut_result(session.id());
  const int64_t elapsed = json_integer(result, "elapsed_ms").value_or(-1);
  EXPECT_GE(elapsed, 0);
  const int64_t packets = packet_count(out);
  EXPECT_EQ(result, result_text({VIDEOCUT_DONE, true, dir + "/back\\\\slashtab.mp4",
                                 size_on_disk(out), 8000, 9000, 20000, packets, elapsed}));

  const std::string progress = videocut_progress(session.id());
  const int64_t processed = json_integer(progress, "processed_ms").value_or(-1);
  // The last picture copied is at 19960 ms; audio past it may follow.
  EXPECT_GE(processed, 19960);
  EXPECT_LT(processed, 20100);
  EXPECT_EQ(progress,
            "{\"state\":3,\"percent\":100.0,\"processed_ms\":" + std::to_string(processed) +
                ",\"total_ms\":" + std::to_string(duration_ms(in)) +
                ",\"packets\":" + std::to_string(packets) + "}");
}

struct ConcurrentCut {
  std::string (*input)();
  const char* out_name;
  int64_t start_ms;
  int64_t end_ms;
};

// Four sessions at once, each with its own input range and container; each
// output holds exactly its own range.
TEST(Concurrent, FourCutsComeOutRight) {
  const std::vector<ConcurrentCut> cuts = {
      {h264_aac_mp4, "a.mkv", 0, 6000},
      {h264_aac_mkv, "b.mp4", 4000, 10000},
      {h264_aac_ts, "c.mp4", 9000, 20000},
      {h264_aac_mp4, "d.mov", 12000, -1},
  };
  for (const ConcurrentCut& c : cuts) c.input();  // make the fixtures first
  const std::string dir = scratch_dir("Concurrent");
  std::vector<int> ids;
  for (const ConcurrentCut& c : cuts) {
    ids.push_back(
        videocut_start(c.input().c_str(), (dir + "/" + c.out_name).c_str(), c.start_ms, c.end_ms));
  }
  ASSERT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(cuts[i].out_name);
    const std::string out = dir + "/" + cuts[i].out_name;
    ASSERT_EQ(wait_for_final_state(ids[i]), VIDEOCUT_DONE) << videocut_result(ids[i]);
    const std::string result = videocut_result(ids[i]);
    expect_streams_start_with_video(out);
    expect_video_range(cuts[i].input(), out, cuts[i].start_ms, cuts[i].end_ms);
    EXPECT_EQ(json_integer(result, "packets_written"), packet_count(out));
    EXPECT_EQ(json_integer(result, "out_size_bytes"), size_on_disk(out));
  }
  for (int id : ids) videocut_free(id);
}
