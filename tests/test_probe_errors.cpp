// SPDX-License-Identifier: LGPL-2.1-or-later
// The probe's error texts, and files it must survive: whatever they hold, the
// answer is a JSON object.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>

#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "videocut.h"

extern "C" {
#include <libavutil/error.h>
}

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// An MPEG-TS packet is 188 bytes, so a cut at a multiple of this ends on a packet boundary: 2
// packets are 376 bytes, 5 are 940.
constexpr size_t kTsPacketSize = 188;
constexpr const char* kEmptyPathText = "{\"ok\":false,\"error\":\"empty path\"}";

// Asks the library for its own wording, so the expected text follows the FFmpeg build in use. The
// zeroed buffer is a terminated string whatever av_strerror writes.
std::string libavformat_message(int error) {
  char message[AV_ERROR_MAX_STRING_SIZE * 2] = {};
  av_strerror(error, message, sizeof message);
  return message;
}

// The fixed seed makes a failing input repeatable with the same standard library. The distribution
// draws int because the standard does not allow char types there; each value 0 to 255 is then
// narrowed to a byte.
std::string random_bytes(unsigned seed, size_t count) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(count, '\0');
  for (char& b : bytes) b = static_cast<char>(byte(generator));
  return bytes;
}

// A video-only MPEG-TS; its first two packets carry the service and program
// association tables but no program map, so no stream is ever found.
std::string video_only_ts() {
  return fixture("probe_video_only.ts",
                 "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                 "-c:v libx264 -preset ultrafast");
}

}  // namespace

TEST(ProbeErrors, NullAndEmptyPath) {
  // The std::string wrapper makes this compare text; two const char pointers would be compared by
  // address.
  EXPECT_EQ(std::string(videocut_probe(nullptr)), kEmptyPathText);
  EXPECT_EQ(std::string(videocut_probe("")), kEmptyPathText);
}

TEST(ProbeErrors, MissingFileGivesLibavformatMessage) {
  const std::string missing = scratch_dir("ProbeErrors_MissingFile") + "/not-there.mp4";
  EXPECT_EQ(std::string(videocut_probe(missing.c_str())),
            "{\"ok\":false,\"error\":\"open: " + libavformat_message(AVERROR(ENOENT)) + "\"}");
}

TEST(ProbeErrors, UnreadableStreamInformation) {
  const std::string path = scratch_dir("ProbeErrors_StreamInfo") + "/tables-only.ts";
  write_file(path, file_text(video_only_ts()).substr(0, 2 * kTsPacketSize));
  // Checks the premise first: if ffprobe could read the 376 bytes, the expected error below would
  // prove nothing, so the test stops here.
  ASSERT_FALSE(ffprobe_opens(path))
      << "ffprobe reads the cut file; it no longer provokes the failure";
  EXPECT_EQ(std::string(videocut_probe(path.c_str())),
            "{\"ok\":false,\"error\":\"no stream info\"}");
}

// make puts its file in dir and returns the path to probe. It is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct BadFile {
  const char* name;
  std::string (*make)(const std::string& dir);
};

// Names the case in test listings.
void PrintTo(const BadFile& c, std::ostream* os) {
  *os << c.name;
}

const BadFile kBadFiles[] = {
    {"Directory", [](const std::string& dir) { return dir; }},
    {"ZeroBytes",
     [](const std::string& dir) {
       write_file(dir + "/empty.mp4", "");
       return dir + "/empty.mp4";
     }},
    {"RandomBytes",
     [](const std::string& dir) {
       write_file(dir + "/noise.bin", random_bytes(20261222, 64 * 1024));
       return dir + "/noise.bin";
     }},
    {"RandomBytesNamedMp4",
     [](const std::string& dir) {
       // libavformat can weigh the extension when it picks a demuxer, so noise is tried under a
       // media name too.
       write_file(dir + "/noise.mp4", random_bytes(7, 4096));
       return dir + "/noise.mp4";
     }},
    {"TruncatedMp4",
     [](const std::string& dir) {
       const std::string whole = file_text(h264_aac_mp4());
       write_file(dir + "/half.mp4", whole.substr(0, whole.size() / 2));
       return dir + "/half.mp4";
     }},
    {"TruncatedMpegTs",
     [](const std::string& dir) {
       // Five packets go past the two tables, so the demuxer has a little more to parse before the
       // data ends.
       write_file(dir + "/short.ts", file_text(video_only_ts()).substr(0, 5 * kTsPacketSize));
       return dir + "/short.ts";
     }},
};

class ProbeBadFile : public testing::TestWithParam<BadFile> {};

// Either verdict passes, since a damaged file may still open; only the form of the answer is
// fixed.
TEST_P(ProbeBadFile, AnswersWithJsonObject) {
  const std::string dir = scratch_dir(std::string("ProbeBadFile_") + GetParam().name);
  const std::string path = GetParam().make(dir);
  const std::string text = videocut_probe(path.c_str());
  EXPECT_EQ(json_object_error(text), "") << text;
  EXPECT_TRUE(text.rfind("{\"ok\":true,", 0) == 0 ||
              text.rfind("{\"ok\":false,\"error\":\"", 0) == 0)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Files, ProbeBadFile, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile>& info) {
                           // GoogleTest needs these names unique and made of letters, digits or
                           // underscores, which binds new table entries.
                           return std::string(info.param.name);
                         });
