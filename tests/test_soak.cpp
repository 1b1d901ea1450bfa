// SPDX-License-Identifier: LGPL-2.1-or-later
// Thousands of short sessions across the four slots from several host
// threads at once, each cancelled, freed or left to finish at a random
// moment (fixed seeds), while a probe runs alongside. Every cycle must end
// with its slot free and with no output left by a cancelled or failed cut.
// The ThreadSanitizer lane runs this file too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/media.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr int kHostThreads = 4;  // one per slot, so a start never finds them all taken
constexpr int kCyclesPerThread = 500;
constexpr unsigned kSeed = 20261222;
constexpr auto kFinalStateWait = std::chrono::seconds(60);
constexpr int kMaxPollsBeforeCancel = 40;
constexpr int kMaxPauseMicroseconds = 300;

// 2 s H.264/AAC at 160x120, key frame every second, Matroska: a cut takes
// milliseconds, so a random moment can fall anywhere in it.
std::string tiny_input() {
  return fixture("reliability_tiny_2s.mkv",
                 "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                 "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
                 "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 32k");
}

enum class Plan {
  kCancelAtOnce,      // cancel straight after the start
  kCancelLater,       // cancel after a random number of polls
  kFinish,            // wait for the cut to end by itself
  kFreeWhileRunning,  // free at a random moment without cancelling first
  kMissingInput,      // fails at once
  kCount,
};

// Videocut_start and videocut_free must not overlap with another start.
std::mutex g_start_free_lock;

constexpr int kRestartCycles = 400;

struct Tally {
  std::atomic<int> cycles{0};
  std::atomic<int> done{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> failed{0};
  std::atomic<int> freed_running{0};
};

bool is_state(int state) {
  return state == VIDEOCUT_PENDING || state == VIDEOCUT_RUNNING || state == VIDEOCUT_DONE ||
         state == VIDEOCUT_CANCELLED || state == VIDEOCUT_FAILED;
}

class HostThread {
 public:
  HostThread(int index, const std::string& dir, Tally& tally)
      : random_(kSeed + index),
        input_(tiny_input()),
        missing_(dir + "/missing-" + std::to_string(index) + ".mkv"),
        tally_(tally) {
    for (const char* extension : {".mkv", ".mp4"}) {
      outputs_.push_back(dir + "/out-" + std::to_string(index) + extension);
    }
  }

  void run() {
    for (int cycle = 0; cycle < kCyclesPerThread && !::testing::Test::HasFailure(); ++cycle) {
      run_cycle();
    }
  }

 private:
  void run_cycle() {
    const Plan plan = static_cast<Plan>(pick(0, static_cast<int>(Plan::kCount) - 1));
    const std::string& out = outputs_[pick(0, 1)];
    const std::string& in = plan == Plan::kMissingInput ? missing_ : input_;
    const int id = start(in, out);
    ASSERT_GE(id, 0) << "a slot should always be free for this thread";
    int previous = VIDEOCUT_PENDING;
    if (plan == Plan::kCancelAtOnce) videocut_cancel(id);
    if (plan == Plan::kCancelLater || plan == Plan::kFreeWhileRunning) {
      const int polls = pick(0, kMaxPollsBeforeCancel);
      for (int i = 0; i < polls; ++i) previous = poll(id, previous);
      if (plan == Plan::kCancelLater) videocut_cancel(id);
    }
    if (plan == Plan::kFreeWhileRunning) {
      free_slot(id);
      ++tally_.freed_running;
      std::remove(out.c_str());  // it may have finished in the meantime
      ++tally_.cycles;
      return;
    }
    const int state = wait_for_final_state(id, previous);
    check_outcome(id, state, plan, out);
    free_slot(id);
    ++tally_.cycles;
  }

  int start(const std::string& in, const std::string& out) {
    std::lock_guard<std::mutex> hold(g_start_free_lock);
    return videocut_start(in.c_str(), out.c_str(), 0, -1);
  }

  void free_slot(int id) {
    std::lock_guard<std::mutex> hold(g_start_free_lock);
    videocut_free(id);
    // Checked before another thread may take the slot again.
    EXPECT_EQ(videocut_status(id), -1) << "slot " << id << " still in use after its free";
  }

  // Reads all three reports of the session; the state only moves forward.
  int poll(int id, int previous) {
    const int state = videocut_status(id);
    EXPECT_TRUE(is_state(state)) << state;
    EXPECT_GE(state, previous) << "the state went back";
    const std::string progress = videocut_progress(id);
    const std::string result = videocut_result(id);
    EXPECT_EQ(progress.rfind("{\"state\":", 0), 0u) << progress;
    EXPECT_EQ(result.rfind("{\"state\":", 0), 0u) << result;
    pause();
    return state;
  }

  int wait_for_final_state(int id, int previous) {
    const auto deadline = std::chrono::steady_clock::now() + kFinalStateWait;
    int state = previous;
    while (state < VIDEOCUT_DONE && std::chrono::steady_clock::now() < deadline) {
      state = poll(id, state);
    }
    return state;
  }

  void check_outcome(int id, int state, Plan plan, const std::string& out) {
    switch (state) {
      case VIDEOCUT_DONE:
        ++tally_.done;
        EXPECT_NE(plan, Plan::kMissingInput);
        EXPECT_TRUE(fs::exists(out)) << videocut_result(id);
        EXPECT_NE(std::string(videocut_result(id))
                      .find("\"out_size_bytes\":" + std::to_string(fs::file_size(out)) + ","),
                  std::string::npos)
            << videocut_result(id);
        fs::remove(out);
        break;
      case VIDEOCUT_CANCELLED:
        ++tally_.cancelled;
        EXPECT_FALSE(fs::exists(out)) << "a cancelled cut left " << out;
        break;
      case VIDEOCUT_FAILED:
        ++tally_.failed;
        EXPECT_EQ(plan, Plan::kMissingInput) << videocut_result(id);
        EXPECT_FALSE(fs::exists(out)) << "a failed cut left " << out;
        break;
      default:
        ADD_FAILURE() << "no final state within the wait: " << videocut_progress(id);
    }
    if (plan == Plan::kFinish) {
      EXPECT_EQ(state, VIDEOCUT_DONE) << videocut_result(id);
    }
    // A cancel straight after the start usually wins, but a host thread
    // preempted for a few milliseconds may send it after the cut finished,
    // and then the cut rightly stays done.
    if (plan == Plan::kCancelAtOnce) {
      EXPECT_TRUE(state == VIDEOCUT_CANCELLED || state == VIDEOCUT_DONE) << videocut_result(id);
    }
  }

  void pause() {
    std::this_thread::sleep_for(std::chrono::microseconds(pick(0, kMaxPauseMicroseconds)));
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::mt19937 random_;
  const std::string input_;
  const std::string missing_;
  std::vector<std::string> outputs_;
  Tally& tally_;
};

TEST(Soak, ThousandsOfSessionsEndCleanly) {
  const std::string dir = scratch_dir("Soak");
  const std::string input = tiny_input();
  Tally tally;
  std::atomic<bool> soaking{true};
  std::atomic<int> probes{0};
  // Probes may run while sessions work, one at a time.
  std::thread prober([&] {
    while (soaking.load()) {
      EXPECT_EQ(std::string(videocut_probe(input.c_str())).rfind("{\"ok\":true,", 0), 0u);
      ++probes;
    }
  });
  std::vector<std::thread> hosts;
  for (int i = 0; i < kHostThreads; ++i) {
    hosts.emplace_back([&, i] { HostThread(i, dir, tally).run(); });
  }
  for (std::thread& host : hosts) host.join();
  soaking = false;
  prober.join();

  EXPECT_EQ(tally.cycles.load(), kHostThreads * kCyclesPerThread);
  for (int id = 0; id < kHostThreads; ++id) EXPECT_EQ(videocut_status(id), -1);
  EXPECT_TRUE(fs::is_empty(dir)) << "outputs were left in " << dir;
  std::printf(
      "soak: %d cycles (%d done, %d cancelled, %d failed, %d freed while running), %d probes\n",
      tally.cycles.load(), tally.done.load(), tally.cancelled.load(), tally.failed.load(),
      tally.freed_running.load(), probes.load());
}

// A slot restarted over and over on one thread while another reads its
// reports: a reader that sees the slot in use must see all the start wrote.
// The free must not overlap a report call naming its id, so it waits for
// the reader between two reads; the start does not.
TEST(Soak, ReportsOfSlotsBeingRestarted) {
  const std::string dir = scratch_dir("SoakRestart");
  const std::string input = tiny_input();
  const std::string out = dir + "/out.mkv";
  std::shared_mutex free_gate;
  std::atomic<bool> restarting{true};
  std::atomic<int> reads_in_use{0};
  std::thread reader([&] {
    while (restarting.load()) {
      for (int id = 0; id < kHostThreads; ++id) {
        std::shared_lock<std::shared_mutex> no_free(free_gate);
        const std::string progress = videocut_progress(id);
        const std::string result = videocut_result(id);
        if (progress.rfind("{\"state\":", 0) == 0) ++reads_in_use;
        EXPECT_TRUE(progress.rfind("{\"state\":", 0) == 0 || progress == "{\"error\":\"bad id\"}")
            << progress;
        EXPECT_TRUE(result.rfind("{\"state\":", 0) == 0 || result == "{\"error\":\"bad id\"}")
            << result;
      }
    }
  });
  for (int cycle = 0; cycle < kRestartCycles && !::testing::Test::HasFailure(); ++cycle) {
    const int id = videocut_start(input.c_str(), out.c_str(), 0, cycle % 2 == 0 ? -1 : 500);
    ASSERT_EQ(id, 0);
    if (cycle % 3 == 0) videocut_cancel(id);
    while (videocut_status(id) < VIDEOCUT_DONE) std::this_thread::yield();
    std::unique_lock<std::shared_mutex> no_reads(free_gate);
    videocut_free(id);
  }
  restarting = false;
  reader.join();
  fs::remove(out);
  EXPECT_GT(reads_in_use.load(), 0);
  std::printf("restarts: %d cycles, %d reads of a slot in use\n", kRestartCycles,
              reads_in_use.load());
}

}  // namespace
