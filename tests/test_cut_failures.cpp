// SPDX-License-Identifier: LGPL-2.1-or-later
// Cuts that fail: the text each failing step reports, and what becomes of the
// output path. Whatever already stood there is left alone, before and after
// the output was opened: the cut writes a new file and never renames it
// onto the output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeptText = "a file that stood here before the cut\n";
// The MPEG-TS service and program association tables and nothing more: the
// file opens, but no stream it announces ever shows up.
constexpr size_t kTablesOnlyBytes = 376;
constexpr int64_t kTmpfsPage = 4096;

std::string short_ts() {
  return fixture("h264_aac_2s.ts", h264_aac_inputs(2) + " " + h264_aac_codecs());
}

std::string missing_input(const std::string& dir) {
  return dir + "/missing.mp4";
}

std::string tables_only_ts(const std::string& dir) {
  const std::string path = dir + "/tables_only.ts";
  write_file(path, file_text(short_ts()).substr(0, kTablesOnlyBytes));
  return path;
}

std::string h264_aac(const std::string&) {
  return h264_aac_mp4();
}

// A raw H.264 elementary stream: no container, no index, nothing to seek by.
std::string raw_h264(const std::string&) {
  return fixture("h264_4s.h264",
                 "-f lavfi -i testsrc=size=320x240:rate=25:duration=4 -c:v libx264 -preset "
                 "ultrafast -g 50");
}

// A MOV whose only track is a timecode, a data stream that no cut copies.
std::string timecode_only_mov(const std::string&) {
  const std::string with_timecode =
      fixture("h264_timecode_4s.mov",
              "-f lavfi -i testsrc=size=320x240:rate=25:duration=4 -c:v libx264 "
              "-preset ultrafast -timecode 01:00:00:00");
  return fixture("timecode_only.mov", "-i " + shell_quote(with_timecode) + " -map 0:d -c copy");
}

enum class AtOutput {
  kNothingBefore,      // no file stood at the output path
  kFileKept,           // a file stood there and is left as it was
  kFileKeptAfterOpen,  // likewise, by a cut that failed after it opened its new file
  kDirectoryKept,      // a directory stands at the output path
};

struct FailureCase {
  const char* name;
  std::string (*input)(const std::string& dir);
  const char* out_name;
  const char* error;
  AtOutput at_output;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class FailureTexts : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureTexts, ReportsTextAndLeavesOutputPath) {
  const FailureCase& c = GetParam();
  const std::string dir = scratch_dir(std::string("FailureTexts_") + c.name);
  const std::string in = c.input(dir);
  const std::string out = dir + "/" + c.out_name;
  if (c.at_output == AtOutput::kFileKept || c.at_output == AtOutput::kFileKeptAfterOpen) {
    write_file(out, kKeptText);
  }
  if (c.at_output == AtOutput::kDirectoryKept) {
    ASSERT_TRUE(fs::create_directory(out));
  }

  SessionHolder session(videocut_start(in.c_str(), out.c_str(), 1000, 3000));
  ASSERT_GE(session.id(), 0);
  ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_FAILED) << videocut_result(session.id());
  EXPECT_EQ(videocut_result(session.id()),
            std::string("{\"state\":5,\"ok\":false,\"error\":\"") + c.error + "\"}");
  const std::string progress = videocut_progress(session.id());
  const std::optional<int64_t> total_ms = json_integer(progress, "total_ms");
  ASSERT_TRUE(total_ms.has_value()) << progress;
  EXPECT_GE(*total_ms, 0) << progress;
  EXPECT_EQ(progress, "{\"state\":5,\"percent\":0.0,\"processed_ms\":0,\"total_ms\":" +
                          std::to_string(*total_ms) + ",\"packets\":0}");

  switch (c.at_output) {
    case AtOutput::kNothingBefore:
      EXPECT_FALSE(fs::exists(fs::path(out).parent_path()));
      break;
    case AtOutput::kFileKept:
      EXPECT_EQ(file_text(out), kKeptText);
      break;
    case AtOutput::kFileKeptAfterOpen:
      EXPECT_EQ(file_text(out), kKeptText);
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        EXPECT_TRUE(entry.path() == out || entry.path() == in) << entry.path() << " was left";
      }
      break;
    case AtOutput::kDirectoryKept:
      EXPECT_TRUE(fs::is_directory(out));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailureTexts,
    testing::Values(FailureCase{"MissingInput", missing_input, "out.mp4", VIDEOCUT_ERROR_OPEN_INPUT,
                                AtOutput::kFileKept},
                    FailureCase{"TablesOnlyTs", tables_only_ts, "out.mp4",
                                VIDEOCUT_ERROR_STREAM_INFO, AtOutput::kFileKept},
                    FailureCase{"UnknownExtension", h264_aac, "out.unknownext",
                                VIDEOCUT_ERROR_OUTPUT_CONTEXT, AtOutput::kFileKept},
                    FailureCase{"MissingDirectory", h264_aac, "missing/out.mp4",
                                VIDEOCUT_ERROR_OPEN_OUTPUT, AtOutput::kNothingBefore},
                    FailureCase{"DirectoryAtOutput", h264_aac, "out.mp4",
                                VIDEOCUT_ERROR_OPEN_OUTPUT, AtOutput::kDirectoryKept},
                    // WAV holds exactly one audio stream.
                    FailureCase{"VideoIntoWav", h264_aac, "out.wav", VIDEOCUT_ERROR_WRITE_HEADER,
                                AtOutput::kFileKeptAfterOpen},
                    FailureCase{"NoStreamToWrite", timecode_only_mov, "out.mkv",
                                VIDEOCUT_ERROR_WRITE_HEADER, AtOutput::kFileKeptAfterOpen},
                    FailureCase{"RawVideoSeek", raw_h264, "out.mkv", VIDEOCUT_ERROR_SEEK,
                                AtOutput::kFileKeptAfterOpen}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A small filesystem of its own, unmounted when the test ends.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, int64_t bytes) : dir_(dir) {
    int status = -1;
    run("mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " + shell_quote(dir) + " 2>&1",
        &status);
    mounted_ = status == 0;
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs() {
    if (mounted_) run("umount " + shell_quote(dir_) + " 2>&1");
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Offset of the top-level MP4 box of the given type, or -1.
int64_t mp4_box_offset(const std::string& data, const std::string& type) {
  size_t at = 0;
  while (at + 8 <= data.size()) {
    const auto byte = [&](size_t i) {
      return static_cast<uint64_t>(static_cast<uint8_t>(data[i]));
    };
    const uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (data.compare(at + 4, 4, type) == 0) return static_cast<int64_t>(at);
    if (size < 8) return -1;
    at += size;
  }
  return -1;
}

// An MP4 writes its index in the trailer. On a filesystem with room for all
// the packets but not for the index, the trailer fails: no ok for a file that
// players cannot read, and the broken file is deleted.
TEST(FailureTrailer, FullFilesystemFailsTrailer) {
  const std::string in = h264_aac_mp4();
  const std::string dir = scratch_dir("FailureTrailer");
  const std::string reference = dir + "/reference.mp4";
  {
    SessionHolder session(videocut_start(in.c_str(), reference.c_str(), 9000, 20000));
    ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_DONE);
  }
  const std::string data = file_text(reference);
  const int64_t index_at = mp4_box_offset(data, "moov");
  ASSERT_GT(index_at, 0);
  const int64_t room = (index_at + kTmpfsPage - 1) / kTmpfsPage * kTmpfsPage;
  ASSERT_LT(room, static_cast<int64_t>(data.size())) << "the index fits in the last page";

  const std::string small = dir + "/small";
  fs::create_directory(small);
  Tmpfs tmpfs(small, room);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string out = small + "/cut.mp4";
  SessionHolder session(videocut_start(in.c_str(), out.c_str(), 9000, 20000));
  ASSERT_GE(session.id(), 0);
  ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_FAILED) << videocut_result(session.id());
  EXPECT_STREQ(videocut_result(session.id()),
               "{\"state\":5,\"ok\":false,\"error\":\"cannot write trailer\"}");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(small));
}

// With no room even for the packets, the write fails first.
TEST(FailureTrailer, NoRoomForPacketsFailsWrite) {
  const std::string in = h264_aac_mp4();
  const std::string dir = scratch_dir("FailureWrite");
  const std::string small = dir + "/small";
  fs::create_directory(small);
  Tmpfs tmpfs(small, kTmpfsPage);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string out = small + "/cut.mkv";
  SessionHolder session(videocut_start(in.c_str(), out.c_str(), 0, -1));
  ASSERT_GE(session.id(), 0);
  ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_FAILED) << videocut_result(session.id());
  EXPECT_STREQ(videocut_result(session.id()),
               "{\"state\":5,\"ok\":false,\"error\":\"write frame failed\"}");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
