// SPDX-License-Identifier: LGPL-2.1-or-later
// What a cut writes and what its clean-up removes: exactly the files the cut
// created, by the path that was opened. A pipe output deletes no file of
// that name; a link at the output is replaced by a done cut, never written
// through, and left by a failed one; an
// image sequence, HLS or DASH output that is cancelled or fails leaves none
// of the files its muxer wrote, and one that succeeds reports their sum.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "support/stall_server.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char kUnrelated[] = "not the cut's: must stay as it is\n";
constexpr int kServerLifetimeSeconds = 60;
// Room for part of a cut only, so that writing fails on the way.
constexpr const char kSmallFilesystem[] = "size=192k";

// Every file under dir (recursively) with its size. A running muxer may
// rename or remove a file while it is listed; such a file is left out.
std::map<std::string, int64_t> files_under(const std::string& dir) {
  std::map<std::string, int64_t> files;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code entry_error;
    const uintmax_t size = entry->is_regular_file(entry_error) ? entry->file_size(entry_error) : 0;
    if (entry_error || !entry->is_regular_file(entry_error)) continue;
    files[fs::relative(entry->path(), dir).string()] = static_cast<int64_t>(size);
  }
  return files;
}

// ---- pipe and link outputs ----

class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~CurrentDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(OutputFiles, FailedCutToAPipeLeavesAFileOfThatNameAlone) {
  const std::string dir = scratch_dir("output_pipe_beside_file");
  CurrentDirectory here(dir);
  write_file("pipe:1.mp4", kUnrelated);
  // MP4 needs a seekable output, so the header fails on a pipe.
  const CutOutcome run = run_cut(h264_aac_mkv(), "pipe:1.mp4", 0, -1);
  EXPECT_EQ(run.state, VIDEOCUT_FAILED) << run.result;
  EXPECT_EQ(file_text("pipe:1.mp4"), kUnrelated);
}

TEST(OutputFiles, FilePrefixedOutputIsTheFileItNames) {
  const std::string dir = scratch_dir("output_file_prefix");
  const CutOutcome run = run_cut(h264_aac_mkv(), "file:" + dir + "/out.mp4", 0, -1);
  ASSERT_EQ(run.state, VIDEOCUT_DONE) << run.result;
  EXPECT_EQ(json_integer(run.result, "out_size_bytes").value_or(-1),
            size_on_disk(dir + "/out.mp4"));
}

struct LinkCase {
  const char* name;
  const char* output;  // a link to another file
  bool succeeds;       // a video into WAV fails at the header, after the open
};

class LinkOutputTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkOutputTest, ReplacesTheLinkAndLeavesItsTarget) {
  const std::string dir = scratch_dir(std::string("output_link_") + GetParam().name);
  const std::string target = dir + "/precious.bin";
  const std::string out = dir + "/" + GetParam().output;
  write_file(target, kUnrelated);
  fs::create_symlink(target, out);
  const CutOutcome run = run_cut(h264_aac_mkv(), out, 0, -1);
  EXPECT_EQ(file_text(target), kUnrelated) << "the link's target was written through";
  if (GetParam().succeeds) {
    ASSERT_EQ(run.state, VIDEOCUT_DONE) << run.result;
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_EQ(read_streams(out).size(), 2u);
    EXPECT_EQ(json_integer(run.result, "out_size_bytes").value_or(-1), size_on_disk(out));
  } else {
    // A failed cut never renames its new file onto the output: the link stays.
    EXPECT_EQ(run.state, VIDEOCUT_FAILED) << run.result;
    EXPECT_TRUE(fs::is_symlink(out)) << "the failed cut replaced what stood at its output";
    EXPECT_EQ(fs::read_symlink(out), target);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LinkOutputTest,
                         ::testing::Values(LinkCase{"succeeding_cut", "out.mkv", true},
                                           LinkCase{"failing_cut", "out.wav", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- muxers that write files of their own ----

enum class Ending { kDone, kCancelled, kFailed };

struct MultiFileCase {
  const char* name;
  const char* output;  // relative to the case's directory
  Ending ending;
  std::string (*input)() = h264_aac_ts;
};

class MultiFileOutputTest : public ::testing::TestWithParam<MultiFileCase> {
 protected:
  void SetUp() override {
    dir_ = scratch_dir(std::string("output_files_") + GetParam().name);
    out_dir_ = dir_ + "/out";
    if (GetParam().ending == Ending::kFailed) {
      fs::create_directories(out_dir_);
      int status = 0;
      run(std::string("mount -t tmpfs -o ") + kSmallFilesystem + " tmpfs " + shell_quote(out_dir_) +
              " 2>&1",
          &status);
      if (status != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
      mounted_ = true;
    }
    fs::create_directories(out_dir_);
    write_file(out_dir_ + "/keep.txt", kUnrelated);
  }
  void TearDown() override {
    if (mounted_) run("umount " + shell_quote(out_dir_) + " 2>&1");
  }

  std::string dir_, out_dir_;
  bool mounted_ = false;
};

TEST_P(MultiFileOutputTest, LeavesExactlyWhatASuccessWrote) {
  const std::string out = out_dir_ + "/" + GetParam().output;
  CutOutcome run;
  if (GetParam().ending == Ending::kCancelled) {
    // The input stops half-way, so the cut has written files and waits.
    StallServer server("half", kServerLifetimeSeconds, GetParam().input());
    ASSERT_GT(server.port(), 0);
    const std::string in =
        server.url("http", "in" + fs::path(GetParam().input()).extension().string());
    const int id = videocut_start(in.c_str(), out.c_str(), 0, -1);
    ASSERT_GE(id, 0);
    SessionHolder holder(id);
    ASSERT_TRUE(wait_until([&] { return files_under(out_dir_).size() > 2; }))
        << "nothing written before the stall";
    videocut_cancel(id);
    run.state = wait_for_final_state(id);
    run.result = videocut_result(id);
  } else {
    run = run_cut(GetParam().input(), out, 0, -1);
  }
  std::map<std::string, int64_t> left = files_under(out_dir_);
  ASSERT_EQ(left.count("keep.txt"), 1u);
  EXPECT_EQ(file_text(out_dir_ + "/keep.txt"), kUnrelated);
  left.erase("keep.txt");
  switch (GetParam().ending) {
    case Ending::kDone: {
      ASSERT_EQ(run.state, VIDEOCUT_DONE) << run.result;
      EXPECT_GT(left.size(), 2u);
      int64_t total = 0;
      for (const auto& [name, size] : left) total += size;
      EXPECT_EQ(json_integer(run.result, "out_size_bytes").value_or(-1), total);
      break;
    }
    case Ending::kCancelled:
      EXPECT_EQ(run.state, VIDEOCUT_CANCELLED) << run.result;
      EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left.begin()->first;
      break;
    case Ending::kFailed:
      EXPECT_EQ(run.state, VIDEOCUT_FAILED) << run.result;
      EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left.begin()->first;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MultiFileOutputTest,
    ::testing::Values(MultiFileCase{"image_sequence_done", "img%04d.jpg", Ending::kDone},
                      MultiFileCase{"image_sequence_cancelled", "img%04d.jpg", Ending::kCancelled},
                      MultiFileCase{"image_sequence_failed", "img%04d.jpg", Ending::kFailed},
                      MultiFileCase{"hls_done", "out.m3u8", Ending::kDone},
                      MultiFileCase{"hls_cancelled", "out.m3u8", Ending::kCancelled},
                      MultiFileCase{"hls_failed", "out.m3u8", Ending::kFailed},
                      MultiFileCase{"dash_done", "out.mpd", Ending::kDone, h264_aac_mp4},
                      // The MPEG-TS codec tags are not carried into the MP4 segments.
                      MultiFileCase{"dash_from_ts_done", "out.mpd", Ending::kDone},
                      MultiFileCase{"dash_cancelled", "out.mpd", Ending::kCancelled, h264_aac_mp4},
                      MultiFileCase{"dash_failed", "out.mpd", Ending::kFailed, h264_aac_mp4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
