// SPDX-License-Identifier: LGPL-2.1-or-later
// Inputs and outputs that go wrong in the ways files from anywhere do. Each
// case must end with a clear failure text or a valid cut, leave its input
// exactly as it was and leave no output behind when it fails.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr size_t kRandomInputBytes = 64 * 1024;
constexpr unsigned kRandomSeed = 1198;
constexpr size_t kLongestPath = VIDEOCUT_MAX_PATH_LENGTH;
// Far smaller than a whole cut of the small input, but room for the header.
constexpr const char* kFullFilesystemSize = "24k";

// 4 s H.264/AAC, key frame every 2 s; the MP4 keeps its index at the end.
std::string small_mp4() {
  return fixture("reliability_h264_aac_4s.mp4", h264_aac_inputs(4) + " " + h264_aac_codecs());
}
// The same with its index at the front, so a cut-short copy still opens.
std::string small_faststart_mp4() {
  return fixture("reliability_h264_aac_4s_faststart.mp4",
                 h264_aac_inputs(4) + " " + h264_aac_codecs() + " -movflags +faststart");
}
std::string small_mkv() {
  return fixture("reliability_h264_aac_4s.mkv", h264_aac_inputs(4) + " " + h264_aac_codecs());
}

// FNV-1a over the file's bytes, the names in a directory or the target of a
// symbolic link.
uint64_t checksum(const std::string& path) {
  std::string bytes;
  if (fs::is_symlink(path)) {
    bytes = fs::read_symlink(path).string();
  } else if (fs::is_directory(path)) {
    for (const auto& entry : fs::directory_iterator(path)) bytes += entry.path().string() + '\n';
  } else {
    bytes = file_text(path);
  }
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

bool mount_tmpfs(const std::string& dir, const std::string& options) {
  fs::create_directories(dir);
  int status = 0;
  run("mount -t tmpfs -o " + options + " tmpfs " + shell_quote(dir) + " 2>&1", &status);
  return status == 0;
}

// What the result text must hold for a path: quotes and backslashes escaped,
// control bytes dropped, a high byte (each one in these paths stands alone,
// outside any UTF-8 sequence) as \udcXX, every other byte as it is.
std::string escaped_in_result(const std::string& path) {
  std::string escaped;
  for (unsigned char byte : path) {
    if (byte >= 0x01 && byte <= 0x1F) continue;
    if (byte >= 0x80) {
      char surrogate[8];
      std::snprintf(surrogate, sizeof surrogate, "\\udc%02x", byte);
      escaped += surrogate;
      continue;
    }
    if (byte == '"' || byte == '\\') escaped += '\\';
    escaped += static_cast<char>(byte);
  }
  return escaped;
}

enum class Expect {
  kFailsWith,    // state 5 with the given text
  kFails,        // state 5 with whichever text the failing step gives
  kFailsOrCuts,  // a clear failure, or a cut that ffprobe reads
  kCuts,         // state 3 and a cut that ffprobe reads
};

// The files one case works on, made fresh in its scratch directory.
struct CaseFiles {
  std::string in;
  std::string out;
  std::vector<std::string> mounts;  // unmounted when the case ends
  std::string skip;                 // why the case cannot run here, if it cannot
};

struct BadInputCase {
  const char* name;
  std::function<CaseFiles(const std::string& dir)> make;
  Expect expect;
  const char* text;  // for fails_with
};

std::function<CaseFiles(const std::string&)> input_of_bytes(std::function<std::string()> bytes) {
  return [bytes](const std::string& dir) {
    write_file(dir + "/in.bin", bytes());
    return CaseFiles{dir + "/in.bin", dir + "/out.mkv", {}, ""};
  };
}

std::string random_bytes() {
  std::mt19937 random(kRandomSeed);
  std::string bytes(kRandomInputBytes, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The fixture cut short after the given share of its bytes (at least 64).
std::function<CaseFiles(const std::string&)> truncated(std::function<std::string()> source,
                                                       double share, const char* extension) {
  return [=](const std::string& dir) {
    std::string bytes = file_text(source());
    bytes.resize(std::max<size_t>(64, static_cast<size_t>(bytes.size() * share)));
    const std::string in = dir + "/in" + extension;
    write_file(in, bytes);
    return CaseFiles{in, dir + "/out.mkv", {}, ""};
  };
}

std::function<CaseFiles(const std::string&)> with_output(
    std::function<std::string(const std::string& dir, CaseFiles&)> make_out) {
  return [make_out](const std::string& dir) {
    CaseFiles setup{small_mkv(), "", {}, ""};
    setup.out = make_out(dir, setup);
    return setup;
  };
}

std::string output_on_tmpfs(const std::string& dir, CaseFiles& setup, const std::string& options) {
  const std::string mount_point = dir + "/mnt";
  if (!mount_tmpfs(mount_point, options)) {
    setup.skip = "cannot mount a tmpfs here";
  } else {
    setup.mounts.push_back(mount_point);
  }
  return mount_point + "/out.mkv";
}

// A name holding the bytes that break naive quoting and escaping.
constexpr const char kAwkwardName[] = "a \"quoted\" name\\with\nnew line\t\xff\xfe";

std::function<CaseFiles(const std::string&)> awkward_paths() {
  return [](const std::string& dir) {
    const std::string in = dir + "/in " + kAwkwardName + ".mkv";
    fs::copy_file(small_mkv(), in);
    return CaseFiles{in, dir + "/out " + kAwkwardName + ".mp4", {}, ""};
  };
}

// A directory chain under dir, then a file name, so the path has exactly
// length bytes and ends in the extension.
std::string path_of_length(const std::string& dir, size_t length, const std::string& extension) {
  std::string path = dir;
  constexpr size_t kComponent = 200;
  while (path.size() + 1 + kComponent + 1 + 8 + extension.size() <= length) {
    path += "/" + std::string(kComponent, 'd');
    fs::create_directories(path);
  }
  path += "/";
  path += std::string(length - path.size() - extension.size(), 'f') + extension;
  return path;
}

std::function<CaseFiles(const std::string&)> longest_paths() {
  return [](const std::string& dir) {
    const std::string in = path_of_length(dir + "/i", kLongestPath, ".mkv");
    fs::copy_file(small_mkv(), in);
    return CaseFiles{in, path_of_length(dir + "/o", kLongestPath, ".mp4"), {}, ""};
  };
}

// The small Matroska whose audio track claims 3208642560 channels, which the
// demuxer keeps as a negative int, and whose AudioSpecificConfig is zeroed,
// so that no decoder gives the stream a count of its own: cut into MOV, the
// muxer looked its channel layout up at that negative index and crashed
// (as `ffmpeg -c copy` still does).
// Same-sized elements take the place of the old, so no size changes.
CaseFiles negative_channel_count(const std::string& dir) {
  std::string bytes = file_text(small_mkv());
  // Channels (1 byte) and SamplingFrequency (a double) become Channels of
  // 5 bytes and SamplingFrequency as a float.
  const std::string audio_start("\x9f\x81", 2);
  size_t at = 0;
  while ((at = bytes.find(audio_start, at)) != std::string::npos &&
         bytes.compare(at + 3, 2, "\xb5\x88") != 0) {
    ++at;
  }
  const size_t codec_private = bytes.find("\x63\xa2\x85");
  if (at == std::string::npos || codec_private == std::string::npos) {
    throw std::runtime_error("the Matroska fixture has no audio elements as expected");
  }
  uint64_t rate_bits = 0;
  for (int i = 0; i < 8; ++i) rate_bits = rate_bits << 8 | static_cast<uint8_t>(bytes[at + 5 + i]);
  double rate = 0;
  std::memcpy(&rate, &rate_bits, sizeof rate);
  const float narrow_rate = static_cast<float>(rate);
  uint32_t narrow_bits = 0;
  std::memcpy(&narrow_bits, &narrow_rate, sizeof narrow_bits);
  std::string patched("\x9f\x85\x00\xbf\x40\x00\x00\xb5\x84", 9);
  for (int shift = 24; shift >= 0; shift -= 8) patched += static_cast<char>(narrow_bits >> shift);
  bytes.replace(at, patched.size(), patched);
  bytes.replace(codec_private + 3, 5, std::string(5, '\0'));
  const std::string in = dir + "/in.mkv";
  write_file(in, bytes);
  return CaseFiles{in, dir + "/out.mov", {}, ""};
}

const BadInputCase kCases[] = {
    {"zero_bytes", input_of_bytes([] { return std::string(); }), Expect::kFailsWith,
     VIDEOCUT_ERROR_OPEN_INPUT},
    {"random_bytes", input_of_bytes(random_bytes), Expect::kFailsWith, VIDEOCUT_ERROR_OPEN_INPUT},
    {"mp4_cut_to_64_bytes", truncated(small_mp4, 0, ".mp4"), Expect::kFailsOrCuts, nullptr},
    {"mp4_cut_at_a_quarter", truncated(small_mp4, 0.25, ".mp4"), Expect::kFailsOrCuts, nullptr},
    {"mp4_cut_at_half", truncated(small_mp4, 0.5, ".mp4"), Expect::kFailsOrCuts, nullptr},
    {"mp4_cut_at_nine_tenths", truncated(small_mp4, 0.9, ".mp4"), Expect::kFailsOrCuts, nullptr},
    {"faststart_mp4_cut_at_half", truncated(small_faststart_mp4, 0.5, ".mp4"), Expect::kFailsOrCuts,
     nullptr},
    {"faststart_mp4_cut_at_nine_tenths", truncated(small_faststart_mp4, 0.9, ".mp4"),
     Expect::kFailsOrCuts, nullptr},
    {"mkv_cut_to_64_bytes", truncated(small_mkv, 0, ".mkv"), Expect::kFailsOrCuts, nullptr},
    {"mkv_cut_at_a_quarter", truncated(small_mkv, 0.25, ".mkv"), Expect::kFailsOrCuts, nullptr},
    {"mkv_cut_at_half", truncated(small_mkv, 0.5, ".mkv"), Expect::kFailsOrCuts, nullptr},
    {"mkv_cut_at_nine_tenths", truncated(small_mkv, 0.9, ".mkv"), Expect::kFailsOrCuts, nullptr},
    {"directory_as_input",
     [](const std::string& dir) {
       fs::create_directory(dir + "/in.mkv");
       return CaseFiles{dir + "/in.mkv", dir + "/out.mkv", {}, ""};
     },
     Expect::kFailsWith, VIDEOCUT_ERROR_OPEN_INPUT},
    {"directory_as_output", with_output([](const std::string& dir, CaseFiles&) {
       fs::create_directory(dir + "/out.mkv");
       return dir + "/out.mkv";
     }),
     Expect::kFailsWith, VIDEOCUT_ERROR_OPEN_OUTPUT},
    {"output_in_missing_directory",
     with_output([](const std::string& dir, CaseFiles&) { return dir + "/missing/out.mkv"; }),
     Expect::kFailsWith, VIDEOCUT_ERROR_OPEN_OUTPUT},
    {"output_in_read_only_directory", with_output([](const std::string& dir, CaseFiles& setup) {
       // Root writes through permission bits, so it gets a read-only mount.
       if (geteuid() == 0) return output_on_tmpfs(dir, setup, "ro,size=1m");
       fs::create_directory(dir + "/read-only");
       fs::permissions(dir + "/read-only", fs::perms::owner_read | fs::perms::owner_exec);
       return dir + "/read-only/out.mkv";
     }),
     Expect::kFailsWith, VIDEOCUT_ERROR_OPEN_OUTPUT},
    {"output_on_full_filesystem", with_output([](const std::string& dir, CaseFiles& setup) {
       return output_on_tmpfs(dir, setup, std::string("size=") + kFullFilesystemSize);
     }),
     Expect::kFails, nullptr},
    // A link at the output is replaced by the new file, never written
    // through, so the device is not even opened.
    {"output_link_to_device_that_is_always_full",
     with_output([](const std::string& dir, CaseFiles&) {
       fs::create_symlink("/dev/full", dir + "/out.mkv");
       return dir + "/out.mkv";
     }),
     Expect::kCuts, nullptr},
    {"awkward_bytes_in_both_paths", awkward_paths(), Expect::kCuts, nullptr},
    {"paths_of_1198_bytes", longest_paths(), Expect::kCuts, nullptr},
};

bool ffprobe_reads(const std::string& path) {
  if (!ffprobe_opens(path)) return false;
  for (const Stream& stream : read_streams(path)) {
    if (stream.codec_type == "video") return true;
  }
  return false;
}

void PrintTo(const BadInputCase& bad, std::ostream* os) {
  *os << bad.name;
}

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, FailsClearlyOrCutsAndLosesNothing) {
  const BadInputCase& bad = GetParam();
  const std::string dir = scratch_dir(std::string("BadInput_") + bad.name);
  CaseFiles setup = bad.make(dir);
  struct Unmount {
    const std::vector<std::string>& mounts;
    ~Unmount() {
      for (const std::string& mount : mounts) run("umount " + shell_quote(mount));
    }
  } unmount{setup.mounts};
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;

  const uint64_t before = checksum(setup.in);
  const bool output_stood_there = fs::exists(fs::symlink_status(setup.out));
  const uint64_t output_before = output_stood_there ? checksum(setup.out) : 0;

  const std::string probe = videocut_probe(setup.in.c_str());
  EXPECT_TRUE(probe.rfind("{\"ok\":true,", 0) == 0 ||
              probe.rfind("{\"ok\":false,\"error\":\"", 0) == 0)
      << probe;
  EXPECT_EQ(probe.back(), '}') << probe;

  const int id = videocut_start(setup.in.c_str(), setup.out.c_str(), 1000, -1);
  ASSERT_GE(id, 0);
  const int state = wait_for_final_state(id);
  const std::string result = videocut_result(id);
  videocut_free(id);
  std::printf("%s: %s\n", bad.name, result.c_str());

  EXPECT_EQ(checksum(setup.in), before) << "the input changed";
  if (state == VIDEOCUT_FAILED) {
    EXPECT_NE(bad.expect, Expect::kCuts) << result;
    EXPECT_NE(result.find("\"error\":\""), std::string::npos) << result;
    EXPECT_EQ(result.find("\"error\":\"\""), std::string::npos) << "no failure text: " << result;
    if (output_stood_there) {
      EXPECT_EQ(checksum(setup.out), output_before) << "what stood at the output was changed";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(setup.out))) << "a failed cut left its output";
    }
  } else {
    EXPECT_EQ(state, VIDEOCUT_DONE) << result;
    EXPECT_TRUE(bad.expect == Expect::kCuts || bad.expect == Expect::kFailsOrCuts) << result;
    EXPECT_TRUE(ffprobe_reads(setup.out)) << result;
    EXPECT_NE(result.find("\"out_path\":\"" + escaped_in_result(setup.out) + "\""),
              std::string::npos)
        << result;
  }
  if (bad.expect == Expect::kFailsWith) {
    EXPECT_EQ(result, std::string("{\"state\":5,\"ok\":false,\"error\":\"") + bad.text + "\"}");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(BadInput, PathOf1199BytesIsRefused) {
  const std::string dir = scratch_dir("BadInput_1199");
  const std::string in = small_mkv();
  const std::string out = path_of_length(dir, kLongestPath + 1, ".mkv");
  EXPECT_EQ(videocut_start(in.c_str(), out.c_str(), 0, -1), -1);
  EXPECT_EQ(videocut_start(out.c_str(), (dir + "/out.mkv").c_str(), 0, -1), -1);
  EXPECT_FALSE(fs::exists(out));
}

// ffprobe opens every stream's decoder and this audio's has no config to
// open with, so the output is read back by copying its packets.
TEST(BadInput, AudioOfNegativeChannelCountIsCopiedIntoMov) {
  const CaseFiles files = negative_channel_count(scratch_dir("BadInput_negative_channels"));
  const CutOutcome cut = run_cut(files.in, files.out, 1000, -1);
  int status = 0;
  run("ffmpeg -nostdin -v quiet -i " + shell_quote(files.in) + " -map 0:v -c copy -f null - 2>&1",
      &status);
  if (status != 0) {  // FFmpeg 7 refuses such a track as it opens the file
    EXPECT_EQ(cut.state, VIDEOCUT_FAILED) << cut.result;
    EXPECT_NE(cut.result.find(VIDEOCUT_ERROR_OPEN_INPUT), std::string::npos) << cut.result;
    return;
  }
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const std::string packets = run("ffmpeg -nostdin -v error -i " + shell_quote(files.out) +
                                      " -map 0 -c copy -f framecrc - 2>&1",
                                  &status);
  ASSERT_EQ(status, 0) << packets;
  EXPECT_NE(packets.find("\n0, "), std::string::npos) << "no video packet read back";
  EXPECT_NE(packets.find("\n1, "), std::string::npos) << "no audio packet read back";
}

// Starts at and far past the end, up to the largest time the interface
// takes, where every conversion to microseconds or a stream's time base
// overflows. The cut must still end, with a failure text or a few packets.
struct FarStart {
  const char* name;
  int64_t start_ms;
};

constexpr FarStart kFarStarts[] = {
    {"at_the_end", 4000},
    {"a_million_seconds_on", 1000000000},
    {"past_microsecond_range", INT64_MAX / 1000 + 1},
    {"largest", INT64_MAX},
};

std::string small_ts() {
  return fixture("reliability_h264_aac_4s.ts", h264_aac_inputs(4) + " " + h264_aac_codecs());
}

class FarStartTest : public ::testing::TestWithParam<std::tuple<FarStart, std::string (*)()>> {};

std::string container_of(std::string (*input)()) {
  return input == small_mp4 ? "mp4" : input == small_mkv ? "mkv" : "ts";
}

TEST_P(FarStartTest, EndsWithAFinalState) {
  const auto& [far, input] = GetParam();
  const std::string dir =
      scratch_dir(std::string("BadInput_FarStart_") + far.name + "_" + container_of(input));
  const std::string out = dir + "/out.mkv";
  const int id = videocut_start(input().c_str(), out.c_str(), far.start_ms, -1);
  ASSERT_GE(id, 0);
  const int state = wait_for_final_state(id);
  const std::string result = videocut_result(id);
  videocut_free(id);
  EXPECT_TRUE(state == VIDEOCUT_DONE || state == VIDEOCUT_FAILED) << result;
  if (state == VIDEOCUT_FAILED) {
    EXPECT_EQ(result.find("\"error\":\"\""), std::string::npos) << result;
    EXPECT_FALSE(fs::exists(out)) << result;
  }
}

void PrintTo(const FarStart& far, std::ostream* os) {
  *os << far.name;
}

std::string far_start_name(const ::testing::TestParamInfo<FarStartTest::ParamType>& info) {
  const FarStart& far = std::get<0>(info.param);
  return std::string(far.name) + "_" + container_of(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, FarStartTest,
                         ::testing::Combine(::testing::ValuesIn(kFarStarts),
                                            ::testing::Values(small_mp4, small_mkv, small_ts)),
                         far_start_name);

// Audio from 0 s, a timed-text cue from 0.5 s to 20 s, and the first picture
// only at 2 s: a cut from 1 s lies before the first picture and copies from
// the input's start. The cues were read from a seek before the start first,
// and the copy then went on from where that reading stopped: the audio up to
// there was lost, and a cut that ended before the first picture let the cue
// set the clock without a time of its own, so that every stream's shift
// saturated.
constexpr int64_t kLateCueStartMs = 500;
constexpr int64_t kLateCueEndMs = 20000;

std::string late_picture_mov() {
  const std::string cue =
      text_fixture("late_picture_cue.srt", "1\n00:00:00,500 --> 00:00:20,000\nlate\n");
  const std::string media = shell_quote(small_mp4());
  return fixture("late_picture_text.mov", "-copyts -itsoffset 2 -i " + media + " -i " + media +
                                              " -i " + shell_quote(cue) +
                                              " -map 0:v -map 1:a -map 2 -c:v copy -c:a copy"
                                              " -c:s mov_text");
}

std::string late_picture_without_text_mov() {
  return fixture("late_picture.mov",
                 "-i " + shell_quote(late_picture_mov()) + " -map 0:v -map 0:a -c copy");
}

struct LatePictureCut {
  const char* name;
  int64_t start_ms;
  int64_t end_ms;
  // Which stream's first time is the output's 0: the audio's when no
  // picture is copied, else the first picture's.
  const char* clock_stream;
};

constexpr LatePictureCut kLatePictureCuts[] = {
    {"ending_before_the_first_picture", 1000, 1500, "a:0"},
    {"to_the_end", 1000, -1, "v:0"},
};

class LatePictureTest : public ::testing::TestWithParam<LatePictureCut> {};

// The cut keeps the audio that the same cut of the input without its text
// track keeps, and the cue where the input shows it against the clock.
TEST_P(LatePictureTest, CueBeforeTheStartKeepsTheAudioAndItsTime) {
  const LatePictureCut& cut = GetParam();
  const std::string dir = scratch_dir(std::string("BadInput_LatePicture_") + cut.name);
  const std::string in = late_picture_mov();
  const std::string out = dir + "/out.mov";
  const std::string without_text = dir + "/without_text.mov";
  const CutOutcome with = run_cut(in, out, cut.start_ms, cut.end_ms);
  ASSERT_EQ(with.state, VIDEOCUT_DONE) << with.result;
  const CutOutcome plain =
      run_cut(late_picture_without_text_mov(), without_text, cut.start_ms, cut.end_ms);
  ASSERT_EQ(plain.state, VIDEOCUT_DONE) << plain.result;

  const std::vector<Packet> audio = read_packets(out, "a:0", Payload::kHashed);
  const std::vector<Packet> expected = read_packets(without_text, "a:0", Payload::kHashed);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(audio.size(), expected.size()) << with.result;
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].pts, expected[i].pts) << "audio packet " << i;
    EXPECT_EQ(audio[i].hash, expected[i].hash) << "audio packet " << i;
  }

  const std::vector<Packet> clock_packets = read_packets(in, cut.clock_stream);
  ASSERT_FALSE(clock_packets.empty());
  const int64_t origin_ms = ticks_to_ms(clock_packets.front().pts, time_base(in, cut.clock_stream));
  const TimeBase text_base = time_base(out, "s:0");
  bool shown = false;
  for (const Packet& packet : read_packets(out, "s:0")) {
    if (packet.size <= 2) continue;  // the empty samples between cues
    EXPECT_EQ(ticks_to_ms(packet.pts, text_base), std::max<int64_t>(kLateCueStartMs - origin_ms, 0))
        << with.result;
    EXPECT_EQ(ticks_to_ms(packet.duration, text_base),
              kLateCueEndMs - std::max(kLateCueStartMs, origin_ms))
        << with.result;
    shown = true;
  }
  EXPECT_TRUE(shown) << "the cue is missing: " << with.result;
}

INSTANTIATE_TEST_SUITE_P(Table, LatePictureTest, ::testing::ValuesIn(kLatePictureCuts),
                         [](const ::testing::TestParamInfo<LatePictureCut>& info) {
                           return std::string(info.param.name);
                         });

// Damaged inputs the fuzzer found, kept as seeds of its cut target, cut as
// it cuts them: the last six bytes choose the container, the start and the
// length (fuzz/README.md). In both, the only packet the range holds is a cue
// that began before the start, read from a seek before it and held: alone
// it set the clock while its stream had no time yet, every stream's shift
// saturated, and the cue went to the muxer at the largest time there is
// (FFmpeg's Matroska writer then overflowed), coming out at 0 for the whole
// of its length.
struct FuzzedCut {
  const char* name;
  const char* seed;
};

constexpr FuzzedCut kFuzzedCuts[] = {
    {"held_cue_alone_sets_the_clock", "regression-shift-overflow"},
    {"held_cue_alone_sets_the_clock_with_chapters", "regression-chapter-overflow"},
};

struct SeedChoice {
  std::string media;
  std::string extension;
  int64_t start_ms;
  int64_t end_ms;
};

SeedChoice seed_choice(const std::string& bytes) {
  static const char* const kExtensions[] = {".mkv", ".mp4", ".mov", ".ts", ".webm"};
  constexpr size_t kChoiceBytes = 6;
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(bytes[bytes.size() - kChoiceBytes + i]);
  };
  const int64_t start_ms = byte(1) | byte(2) << 8;
  const int64_t length_ms = byte(3) | byte(4) << 8;
  return {bytes.substr(0, bytes.size() - kChoiceBytes), kExtensions[byte(0) % 5], start_ms,
          length_ms == 0 ? -1 : start_ms + length_ms};
}

// Where the stream's packets end, in milliseconds: the latest pts + duration.
int64_t stream_end_ms(const std::string& path, const std::string& selector) {
  const TimeBase base = time_base(path, selector);
  int64_t end_ms = kNoTime;
  for (const Packet& packet : read_packets(path, selector)) {
    if (packet.pts != kNoTime)
      end_ms = std::max(end_ms, ticks_to_ms(packet.pts + packet.duration, base));
  }
  return end_ms;
}

class FuzzedCutTest : public ::testing::TestWithParam<FuzzedCut> {};

// The cue starts the output at the start, so it shows there for what is left
// of it after the start, not for the whole of its length.
TEST_P(FuzzedCutTest, HeldCueShowsForWhatIsLeftOfIt) {
  const FuzzedCut& fuzzed = GetParam();
  const std::string dir = scratch_dir(std::string("BadInput_Fuzzed_") + fuzzed.name);
  const SeedChoice choice =
      seed_choice(file_text(std::string(VIDEOCUT_FUZZ_CUT_SEEDS) + "/" + fuzzed.seed));
  const std::string in = dir + "/in" + choice.extension;
  const std::string out = dir + "/out" + choice.extension;
  write_file(in, choice.media);
  // Another FFmpeg may read the damaged bytes otherwise.
  if (read_streams(in, "s:0").empty()) GTEST_SKIP() << "no subtitle stream read";
  const int64_t input_cue_end_ms = stream_end_ms(in, "s:0");
  if (input_cue_end_ms <= choice.start_ms) GTEST_SKIP() << "no cue read past the start";
  const CutOutcome cut = run_cut(in, out, choice.start_ms, choice.end_ms);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  if (cut.result.find("\"actual_start_ms\":-1,") == std::string::npos) {
    GTEST_SKIP() << "a picture in the range was read: " << cut.result;
  }
  const std::vector<Stream> cues = read_streams(out, "s:0");
  ASSERT_EQ(cues.size(), 1u) << cut.result;
  EXPECT_EQ(stream_end_ms(out, "s:0"), input_cue_end_ms - choice.start_ms) << cut.result;
}

INSTANTIATE_TEST_SUITE_P(Table, FuzzedCutTest, ::testing::ValuesIn(kFuzzedCuts),
                         [](const ::testing::TestParamInfo<FuzzedCut>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
