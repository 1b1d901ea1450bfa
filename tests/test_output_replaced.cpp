// SPDX-License-Identifier: LGPL-2.1-or-later
// Outputs are replaced, never written through. A cut writes a new file and
// gives it the output's name only when it is done: a hard link of the file
// that stood there keeps its content, and a failed or cancelled cut leaves
// that file as it was. A multi-file output (HLS) writes in the directory it
// started in, so a directory swapped for a link meanwhile receives nothing,
// and the clean-up removes only what the cut made. An output whose
// directory was removed or swapped during the cut is a failure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char kPrevious[] = "the file that stood at the output before the cut\n";
constexpr const char kPrecious[] = "a file in the directory a link was swapped to\n";
constexpr fs::perms kPreviousMode = fs::perms::owner_read | fs::perms::owner_write;
constexpr size_t kWriteChunk = 65536;
constexpr int kPollMs = 20;

// An input fed through a pipe by a thread of the test: the first half of a
// file at once, the rest once released; then the pipe ends.
class FedPipe {
 public:
  FedPipe(const std::string& file, bool released) : bytes_(file_text(file)), released_(released) {
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    writer_ = std::thread([this] { feed(); });
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;
  ~FedPipe() {
    stop_ = true;
    writer_.join();
    close(fds_[0]);
  }
  std::string url() const { return "pipe:" + std::to_string(fds_[0]); }
  void release() { released_ = true; }

 private:
  void feed() {
    size_t sent = 0;
    while (!stop_ && sent < bytes_.size()) {
      const size_t limit = released_ ? bytes_.size() : bytes_.size() / 2;
      pollfd ready = {fds_[1], POLLOUT, 0};
      if (sent >= limit || poll(&ready, 1, kPollMs) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        continue;
      }
      const ssize_t written =
          write(fds_[1], bytes_.data() + sent, std::min(limit - sent, kWriteChunk));
      if (written > 0) sent += static_cast<size_t>(written);
      if (written < 0 && errno != EAGAIN) break;
    }
    close(fds_[1]);  // the input ends
  }

  std::string bytes_;
  std::atomic<bool> released_;
  std::atomic<bool> stop_{false};
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// Every entry of dir with its content (a link as "-> target").
std::map<std::string, std::string> entries(const std::string& dir) {
  std::map<std::string, std::string> found;
  std::error_code error;
  for (fs::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    found[name] = entry->is_symlink() ? "-> " + fs::read_symlink(entry->path()).string()
                                      : file_text(entry->path().string());
  }
  return found;
}

// Regular files in dir whose content is not one of the test's own.
int cut_files_in(const std::string& dir) {
  int count = 0;
  for (const auto& [name, content] : entries(dir)) {
    if (content != kPrevious && content != kPrecious && content.rfind("-> ", 0) != 0) ++count;
  }
  return count;
}

enum class During {
  kNothing,          // the input is fed whole at once
  kCancel,           // half the input, then a cancel
  kRemoveDirectory,  // half the input, the output's directory removed, the rest
  kSwapDirectory,    // half the input, the directory swapped for a link, the rest
  kSwapThenCancel,   // half the input, the directory swapped, then a cancel
};

struct ReplaceCase {
  const char* name;
  const char* output;  // in the case's out/ directory
  bool previous;       // a file with a hard link beside it stands at the output
  During during;
  int state;  // the state the cut ends in
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
  *os << c.name;
}

const ReplaceCase kReplaceCases[] = {
    {"done_keeps_the_hard_link", "out.mkv", true, During::kNothing, VIDEOCUT_DONE},
    // A video into WAV fails at the header, after the new file was opened.
    {"failed_keeps_the_previous_file", "out.wav", true, During::kNothing, VIDEOCUT_FAILED},
    {"cancelled_keeps_the_previous_file", "out.mkv", true, During::kCancel, VIDEOCUT_CANCELLED},
    {"removed_directory_fails", "out.mkv", false, During::kRemoveDirectory, VIDEOCUT_FAILED},
    {"removed_directory_fails_hls", "out.m3u8", false, During::kRemoveDirectory, VIDEOCUT_FAILED},
    {"swapped_directory_fails", "out.mkv", false, During::kSwapDirectory, VIDEOCUT_FAILED},
    {"swapped_directory_fails_hls", "out.m3u8", false, During::kSwapDirectory, VIDEOCUT_FAILED},
    {"swapped_directory_cancelled_hls", "out.m3u8", false, During::kSwapThenCancel,
     VIDEOCUT_CANCELLED},
};

class ReplacedOutput : public testing::TestWithParam<ReplaceCase> {
 protected:
  void SetUp() override {
    const std::string base = scratch_dir(std::string("ReplacedOutput_") + GetParam().name);
    out_dir_ = base + "/out";
    moved_dir_ = base + "/out.moved";
    victim_dir_ = base + "/victim";
    fs::create_directories(out_dir_);
    fs::create_directories(victim_dir_);
    // The names the cut writes, in the directory a link will point to.
    for (const char* name : {"out.mkv", "out.m3u8", "out0.ts", "out5.ts"}) {
      write_file(victim_dir_ + "/" + name, kPrecious);
    }
    out_ = out_dir_ + "/" + GetParam().output;
    twin_ = out_dir_ + "/twin" + fs::path(out_).extension().string();
    if (GetParam().previous) {
      write_file(out_, kPrevious);
      fs::permissions(out_, kPreviousMode);
      fs::create_hard_link(out_, twin_);
    }
  }

  // The cut is copying into its output: a muxer of its own files has
  // closed some of them; a single file's new file stands beside the output
  // (the muxer may hold what it has been given for a while).
  bool copying(int id) const {
    const bool many_files = std::string(GetParam().output).find(".m3u8") != std::string::npos;
    int written = 0;
    for (const auto& [name, content] : entries(out_dir_)) {
      if (content != kPrevious && (!content.empty() || !many_files)) ++written;
    }
    if (many_files) return written > 2;
    return written > 0 && json_integer(videocut_progress(id), "packets").value_or(0) > 0;
  }

  void act(int id, FedPipe& input) {
    const During during = GetParam().during;
    if (during == During::kNothing) return;
    ASSERT_TRUE(wait_until([&] { return copying(id); })) << "nothing copied before the stall";
    if (during == During::kRemoveDirectory) {
      // The muxer may add a file while the directory is emptied: again, until it is gone.
      std::error_code error;
      ASSERT_TRUE(wait_until([&] {
        fs::remove_all(out_dir_, error);
        return !fs::exists(out_dir_);
      }));
    }
    if (during == During::kSwapDirectory || during == During::kSwapThenCancel) {
      fs::rename(out_dir_, moved_dir_);
      fs::create_directory_symlink(victim_dir_, out_dir_);
    }
    if (during == During::kCancel || during == During::kSwapThenCancel) {
      videocut_cancel(id);
    } else {
      input.release();
    }
  }

  std::string out_dir_, moved_dir_, victim_dir_, out_, twin_;
};

TEST_P(ReplacedOutput, NeverWritesThroughAndLeavesWhatItShould) {
  const ReplaceCase& c = GetParam();
  const std::map<std::string, std::string> victim_before = entries(victim_dir_);
  FedPipe input(h264_aac_ts(), c.during == During::kNothing);
  const int id = videocut_start(input.url().c_str(), out_.c_str(), 0, -1);
  ASSERT_GE(id, 0);
  SessionHolder holder(id);
  act(id, input);
  ASSERT_EQ(wait_for_final_state(id), c.state) << videocut_result(id);
  const std::string result = videocut_result(id);
  holder.release();
  std::printf("%s: %s\n", c.name, result.c_str());

  EXPECT_EQ(entries(victim_dir_), victim_before) << "the swapped-in directory was written";
  if (c.previous) {
    EXPECT_TRUE(file_text(twin_) == kPrevious) << "the output was written through";
    EXPECT_EQ(fs::status(out_).permissions() & fs::perms::all, kPreviousMode);
  }
  if (c.state == VIDEOCUT_DONE) {
    EXPECT_FALSE(fs::equivalent(out_, twin_));
    EXPECT_EQ(read_streams(out_).size(), 2u);
    EXPECT_EQ(json_integer(result, "out_size_bytes").value_or(-1), size_on_disk(out_));
    EXPECT_NE(result.find("\"out_path\":\"" + out_ + "\""), std::string::npos) << result;
    EXPECT_EQ(cut_files_in(out_dir_), 1) << "a new file was left beside the output";
    return;
  }
  if (c.previous) {
    EXPECT_TRUE(file_text(out_) == kPrevious) << "what stood at the output changed";
  }
  switch (c.during) {
    case During::kNothing:
    case During::kCancel:
      EXPECT_EQ(cut_files_in(out_dir_), 0) << "the cut left a file";
      break;
    case During::kRemoveDirectory:
      EXPECT_FALSE(fs::exists(out_dir_));
      break;
    case During::kSwapDirectory:
    case During::kSwapThenCancel:
      EXPECT_TRUE(fs::is_symlink(out_dir_));
      EXPECT_EQ(cut_files_in(moved_dir_), 0) << "the clean-up missed a file the cut made";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReplacedOutput, testing::ValuesIn(kReplaceCases),
                         [](const testing::TestParamInfo<ReplaceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
