// SPDX-License-Identifier: LGPL-2.1-or-later
// Spellings through a protocol that reaches another resource than the one
// it names (cache:, async:, subfile:, concat:, crypto:, md5:, tee:, nested)
// are refused, as input and as output, before anything is read or written:
// the files they would reach keep their bytes and the directory its names.
// Protocols nested inside what the host named still work where a demuxer
// needs them (an encrypted HLS playlist's segments).

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char kPrecious[] = "a file a wrapped output must not reach\n";

std::string md5_of(const std::string& path) {
  return run("md5sum < " + shell_quote(path));
}

// Names with a trailing @ for links, and each file's checksum.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    names.insert(entry.is_symlink() ? name + "@" : name + " " + md5_of(entry.path().string()));
  }
  return names;
}

// ---- inputs ----

struct WrappedInputCase {
  const char* name;
  const char* prefix;  // put in front of the input's path
};

void PrintTo(const WrappedInputCase& c, std::ostream* os) {
  *os << c.name;
}

const WrappedInputCase kWrappedInputs[] = {
    {"cache", "cache:"},
    {"async", "async:"},
    {"subfile", "subfile,,start,0,end,0,,:"},
    {"concat", "concat:"},
    {"crypto", "crypto:"},
    {"nested_async_cache", "async:cache:"},
    {"cache_of_file", "cache:file:"},
};

class WrappedInput : public testing::TestWithParam<WrappedInputCase> {};

// The output is the input's own name: a wrapped input the same-file check
// did not see through would be truncated while it is read.
TEST_P(WrappedInput, IsRefusedAndTheFileItNamesStays) {
  const std::string dir = scratch_dir(std::string("WrappedInput_") + GetParam().name);
  const std::string file = dir + "/v.mp4";
  fs::copy_file(h264_aac_mp4(), file);
  const std::set<std::string> before = listing(dir);
  const std::string in = GetParam().prefix + file;

  const std::string probe = videocut_probe(in.c_str());
  EXPECT_EQ(probe, "{\"ok\":false,\"error\":\"open: Operation not permitted\"}");
  const CutOutcome cut = run_cut(in, file, 0, 4000);
  EXPECT_EQ(cut.state, VIDEOCUT_FAILED) << cut.result;
  EXPECT_EQ(cut.result, "{\"state\":5,\"ok\":false,\"error\":\"cannot open input\"}");
  EXPECT_EQ(listing(dir), before) << "a file was changed, created or deleted";
}

INSTANTIATE_TEST_SUITE_P(Table, WrappedInput, testing::ValuesIn(kWrappedInputs),
                         [](const testing::TestParamInfo<WrappedInputCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- outputs ----

struct WrappedOutputCase {
  const char* name;
  // The output's spelling, from the case's directory, which holds the input
  // v.mkv, precious.bin and link.mkv, a symbolic link to precious.bin.
  std::string (*output)(const std::string& dir);
};

void PrintTo(const WrappedOutputCase& c, std::ostream* os) {
  *os << c.name;
}

const WrappedOutputCase kWrappedOutputs[] = {
    // A digest of the cut, written over the file it names.
    {"md5_of_the_input", [](const std::string& dir) { return "md5:" + dir + "/v.mkv"; }},
    {"md5_through_a_link", [](const std::string& dir) { return "md5:" + dir + "/link.mkv"; }},
    {"md5_of_a_new_file", [](const std::string& dir) { return "md5:" + dir + "/new.mkv"; }},
    {"crypto", [](const std::string& dir) { return "crypto:" + dir + "/new.mkv"; }},
    {"cache", [](const std::string& dir) { return "cache:" + dir + "/new.mkv"; }},
    {"tee", [](const std::string& dir) { return "tee:" + dir + "/a.mkv|" + dir + "/b.mkv"; }},
    {"nested_md5_file", [](const std::string& dir) { return "md5:file:" + dir + "/v.mkv"; }},
};

class WrappedOutput : public testing::TestWithParam<WrappedOutputCase> {};

TEST_P(WrappedOutput, IsRefusedAndWritesNothing) {
  const std::string dir = scratch_dir(std::string("WrappedOutput_") + GetParam().name);
  fs::copy_file(h264_aac_mkv(), dir + "/v.mkv");
  write_file(dir + "/precious.bin", kPrecious);
  fs::create_symlink(dir + "/precious.bin", dir + "/link.mkv");
  const std::set<std::string> before = listing(dir);

  const CutOutcome cut = run_cut(dir + "/v.mkv", GetParam().output(dir), 0, 4000);
  EXPECT_EQ(cut.state, VIDEOCUT_FAILED) << cut.result;
  EXPECT_EQ(cut.result, "{\"state\":5,\"ok\":false,\"error\":\"cannot open output file\"}");
  EXPECT_EQ(listing(dir), before) << "a file was changed, created or deleted";
  EXPECT_EQ(file_text(dir + "/precious.bin"), kPrecious);
}

INSTANTIATE_TEST_SUITE_P(Table, WrappedOutput, testing::ValuesIn(kWrappedOutputs),
                         [](const testing::TestParamInfo<WrappedOutputCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- nested protocols a demuxer needs ----

// An AES-128 HLS playlist: the demuxer reads its key and opens each
// segment through crypto, which the host never named.
TEST(NestedProtocols, AnEncryptedPlaylistCutsAsItsPlainSource) {
  const std::string dir = scratch_dir("NestedProtocols_encrypted_hls");
  // The playlist reader opens local files of media extensions only, the
  // key included.
  write_file(dir + "/key.ts", "0123456789abcdef");
  write_file(dir + "/key_info", "key.ts\n" + dir + "/key.ts\n");
  int status = -1;
  run("ffmpeg -y -v error -i " + shell_quote(h264_aac_ts()) +
          " -map 0 -c copy -f hls -hls_time 4 -hls_list_size 0 -hls_key_info_file " +
          shell_quote(dir + "/key_info") + " " + shell_quote(dir + "/enc.m3u8") + " 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(file_text(dir + "/enc.m3u8").find("METHOD=AES-128"), std::string::npos);

  const std::string out = dir + "/out.mkv";
  const CutOutcome cut = run_cut(dir + "/enc.m3u8", out, 0, -1);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const std::vector<Stream> streams = read_streams(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec_type, "video");
  EXPECT_EQ(streams[1].codec_type, "audio");
  EXPECT_GT(decoded_frames(out, "v:0"), 0);
}

}  // namespace
