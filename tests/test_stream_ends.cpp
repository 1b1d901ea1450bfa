// SPDX-License-Identifier: LGPL-2.1-or-later
// Ends of a cut that wait for the other side for as long as it likes: a FIFO
// output with no reader or one that never reads, a socket input ("pipe:N")
// whose peer never writes, a terminal input nobody types into. A cancel or a
// free ends each cut within a second, and a probe of each input returns
// within its stall bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr auto kCancelLimit = std::chrono::seconds(1);
// Long enough for the cut to be deep in its wait before it is stopped.
constexpr auto kWaitBeforeStop = std::chrono::milliseconds(400);
// What a loaded machine (and a sanitizer build) may add to a stated bound.
constexpr auto kBoundMargin = std::chrono::seconds(8);
constexpr auto kStallBound = std::chrono::milliseconds(VIDEOCUT_PROBE_STALL_MS);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds_of(std::chrono::milliseconds bound) {
  return std::chrono::duration<double>(bound).count();
}

// One end that never moves, held for the length of a case.
class StillEnd {
 public:
  virtual ~StillEnd() = default;
  virtual std::string in() const { return h264_aac_ts(); }
  virtual std::string out() const { return dir_ + "/out.mkv"; }
  std::string dir_;
};

// A FIFO at the output's name; with a reader that never reads, or none.
class FifoOutput : public StillEnd {
 public:
  FifoOutput(const std::string& dir, bool reader) {
    dir_ = dir;
    EXPECT_EQ(mkfifo(out().c_str(), 0600), 0);
    if (reader) reader_ = open(out().c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~FifoOutput() override {
    if (reader_ >= 0) close(reader_);
  }
  std::string out() const override { return dir_ + "/out.ts"; }

 private:
  int reader_ = -1;
};

// A connected socket whose peer never writes, named as "pipe:N".
class SilentSocket : public StillEnd {
 public:
  explicit SilentSocket(const std::string& dir) {
    dir_ = dir;
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  ~SilentSocket() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string in() const override { return "pipe:" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
};

// A pseudo-terminal nobody types into, named by its path or as "pipe:N".
class SilentTerminal : public StillEnd {
 public:
  SilentTerminal(const std::string& dir, bool by_descriptor) : by_descriptor_(by_descriptor) {
    dir_ = dir;
    controller_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(controller_, 0);
    EXPECT_EQ(grantpt(controller_), 0);
    EXPECT_EQ(unlockpt(controller_), 0);
    const char* name = ptsname(controller_);
    EXPECT_NE(name, nullptr);
    if (name != nullptr) path_ = name;
    terminal_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal_, 0);
  }
  ~SilentTerminal() override {
    close(terminal_);
    close(controller_);
  }
  std::string in() const override {
    return by_descriptor_ ? "pipe:" + std::to_string(terminal_) : path_;
  }

 private:
  bool by_descriptor_;
  int controller_ = -1;
  int terminal_ = -1;
  std::string path_;
};

enum class End { kFifoWithoutReader, kFifoNeverRead, kSocketInput, kTerminal, kTerminalByFd };

std::unique_ptr<StillEnd> make_end(End end, const std::string& dir) {
  switch (end) {
    case End::kFifoWithoutReader:
      return std::make_unique<FifoOutput>(dir, false);
    case End::kFifoNeverRead:
      return std::make_unique<FifoOutput>(dir, true);
    case End::kSocketInput:
      return std::make_unique<SilentSocket>(dir);
    case End::kTerminal:
      return std::make_unique<SilentTerminal>(dir, false);
    case End::kTerminalByFd:
      return std::make_unique<SilentTerminal>(dir, true);
  }
  return nullptr;
}

struct StillEndCase {
  const char* name;
  End end;
  bool input;  // the still end is the input, so it is probed too
};

void PrintTo(const StillEndCase& c, std::ostream* os) {
  *os << c.name;
}

const StillEndCase kStillEnds[] = {
    {"fifo_output_without_reader", End::kFifoWithoutReader, false},
    {"fifo_output_never_read", End::kFifoNeverRead, false},
    {"socket_input", End::kSocketInput, true},
    {"terminal_input", End::kTerminal, true},
    {"terminal_input_by_descriptor", End::kTerminalByFd, true},
};

class StillEndTest : public testing::TestWithParam<StillEndCase> {
 protected:
  void SetUp() override {
    // A reader that goes away must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    end_ = make_end(GetParam().end, scratch_dir("still_end_" + test.substr(0, test.find('/')) +
                                                "_" + GetParam().name));
  }
  std::unique_ptr<StillEnd> end_;
};

TEST_P(StillEndTest, CancelEndsTheCutWithinASecond) {
  const int id = videocut_start(end_->in().c_str(), end_->out().c_str(), 0, -1);
  ASSERT_GE(id, 0);
  SessionHolder holder(id);
  std::this_thread::sleep_for(kWaitBeforeStop);
  EXPECT_EQ(videocut_status(id), VIDEOCUT_RUNNING) << videocut_result(id);
  const auto start = Clock::now();
  videocut_cancel(id);
  wait_until([id] { return is_final_state(videocut_status(id)); }, std::chrono::seconds(30));
  const double cancelled = seconds_since(start);
  EXPECT_EQ(videocut_status(id), VIDEOCUT_CANCELLED) << videocut_result(id);
  holder.release();
  EXPECT_LT(seconds_since(start), seconds_of(kCancelLimit)) << "cancelled after " << cancelled;
  if (!GetParam().input) {
    EXPECT_TRUE(fs::is_fifo(end_->out())) << "the FIFO was removed";
  }
}

TEST_P(StillEndTest, FreeEndsTheCutWithinASecond) {
  const int id = videocut_start(end_->in().c_str(), end_->out().c_str(), 0, -1);
  ASSERT_GE(id, 0);
  SessionHolder holder(id);
  std::this_thread::sleep_for(kWaitBeforeStop);
  EXPECT_EQ(videocut_status(id), VIDEOCUT_RUNNING) << videocut_result(id);
  const auto start = Clock::now();
  holder.release();
  EXPECT_LT(seconds_since(start), seconds_of(kCancelLimit));
  EXPECT_EQ(videocut_status(id), -1);
}

TEST_P(StillEndTest, ProbeGivesUpAfterTheStallLimit) {
  if (!GetParam().input) GTEST_SKIP() << "the still end is an output";
  const auto start = Clock::now();
  const std::string text = videocut_probe(end_->in().c_str());
  const double seconds = seconds_since(start);
  EXPECT_LT(seconds, seconds_of(kStallBound + kBoundMargin)) << text;
  EXPECT_GE(seconds, seconds_of(kStallBound) - 0.5) << text;
  EXPECT_EQ(text.rfind("{\"ok\":false,\"error\":\"open: ", 0), 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, StillEndTest, testing::ValuesIn(kStillEnds),
                         [](const testing::TestParamInfo<StillEndCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
