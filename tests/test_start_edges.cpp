// SPDX-License-Identifier: LGPL-2.1-or-later
// Starts and ends at the edges of the time range: times past what
// microseconds can express saturate (a start there is past the end, an end
// there is "to the end"), and a start at or before an input's first
// timestamp reads from its start even where a seek there fails (an HLS
// playlist whose timestamps start after 0).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// The latest time in milliseconds that microseconds can express.
constexpr int64_t kLatestMicrosecondMs = INT64_MAX / 1000;
// A start well past the end of every fixture, in range.
constexpr int64_t kPastTheEndMs = 1000000000;

struct EdgeInput {
  const char* name;
  std::string (*path)();
};

const EdgeInput kInputs[] = {
    {"mp4", h264_aac_mp4},
    {"mkv", h264_aac_mkv},
    {"ts", h264_aac_ts},
};

struct EdgeStart {
  const char* name;
  int64_t start_ms;
};

const EdgeStart kStarts[] = {
    {"last_in_range", kLatestMicrosecondMs},
    {"first_past_range", kLatestMicrosecondMs + 1},
    {"reported_overflow", 9223372036854776},
    {"largest", INT64_MAX},
};

class FarStartTest : public ::testing::TestWithParam<std::tuple<EdgeInput, EdgeStart>> {};

// The cut is the one of any other start past the end: from the last key
// frame, never the whole input from 0.
TEST_P(FarStartTest, StartsAtTheLastKeyFrameAsAStartPastTheEnd) {
  const auto& [input, start] = GetParam();
  const std::string dir = scratch_dir(std::string("far_start_") + start.name + "_" + input.name);
  const CutOutcome reference = run_cut(input.path(), dir + "/reference.mkv", kPastTheEndMs, -1);
  const CutOutcome far = run_cut(input.path(), dir + "/far.mkv", start.start_ms, -1);
  ASSERT_EQ(reference.state, VIDEOCUT_DONE) << reference.result;
  ASSERT_EQ(far.state, VIDEOCUT_DONE) << far.result;
  EXPECT_EQ(json_integer(far.result, "actual_start_ms"),
            json_integer(reference.result, "actual_start_ms"));
  EXPECT_EQ(json_integer(far.result, "packets_written"),
            json_integer(reference.result, "packets_written"));
  EXPECT_EQ(json_integer(far.result, "requested_start_ms"), start.start_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, FarStartTest,
                         ::testing::Combine(::testing::ValuesIn(kInputs),
                                            ::testing::ValuesIn(kStarts)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  std::get<0>(info.param).name;
                         });

class FarEndTest : public ::testing::TestWithParam<std::tuple<EdgeInput, EdgeStart>> {};

// An end past the microsecond range is the input's end: the same cut as
// one to the end.
TEST_P(FarEndTest, CopiesToTheEnd) {
  const auto& [input, end] = GetParam();
  const std::string dir = scratch_dir(std::string("far_end_") + end.name + "_" + input.name);
  const CutOutcome to_end = run_cut(input.path(), dir + "/to_end.mkv", 2000, -1);
  const CutOutcome far = run_cut(input.path(), dir + "/far.mkv", 2000, end.start_ms);
  ASSERT_EQ(to_end.state, VIDEOCUT_DONE) << to_end.result;
  ASSERT_EQ(far.state, VIDEOCUT_DONE) << far.result;
  EXPECT_EQ(json_integer(far.result, "packets_written"),
            json_integer(to_end.result, "packets_written"));
  EXPECT_EQ(json_integer(far.result, "end_ms"), json_integer(to_end.result, "end_ms"));
}

INSTANTIATE_TEST_SUITE_P(Table, FarEndTest,
                         ::testing::Combine(::testing::ValuesIn(kInputs),
                                            ::testing::ValuesIn(kStarts)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  std::get<0>(info.param).name;
                         });

// The 24 s MPEG-TS fixture (first timestamp 1.48 s) as an HLS playlist of
// 4 s segments. The segments are named after the private name the playlist
// is made under, and the playlist it publishes names them.
std::string hls_playlist() {
  return fixture("hls_24s.m3u8", "-i " + shell_quote(h264_aac_ts()) +
                                     " -c copy -f hls -hls_time 4 -hls_list_size 0");
}

// An HLS playlist written by the HLS muxer from the encoders, without
// B-frames: its audio starts (1.400 s) before its first picture (1.421 s),
// which is also its first packet, and the playlist refuses every seek
// before that packet's time.
std::string hls_audio_first_playlist() {
  return fixture(
      "hls_audio_first_12s.m3u8",
      h264_aac_inputs(12) +
          " -c:v libx264 -preset ultrafast -bf 0 -g 50 -keyint_min 50 -sc_threshold 0 "
          "-pix_fmt yuv420p -c:a aac -ac 2 -b:a 64k -f hls -hls_time 4 -hls_list_size 0");
}

struct PlaylistStart {
  const char* name;
  std::string (*playlist)();
  int64_t start_ms;
};

const PlaylistStart kPlaylistStarts[] = {
    {"copied_ts_0ms", hls_playlist, 0},
    {"copied_ts_1000ms", hls_playlist, 1000},
    {"copied_ts_1480ms", hls_playlist, 1480},
    {"audio_first_0ms", hls_audio_first_playlist, 0},
    {"audio_first_1000ms", hls_audio_first_playlist, 1000},
    // After the audio's start, before the first picture.
    {"audio_first_1410ms", hls_audio_first_playlist, 1410},
    {"audio_first_1528ms", hls_audio_first_playlist, 1528},
};

void PrintTo(const PlaylistStart& start, std::ostream* os) {
  *os << start.name;
}

class PlaylistStartTest : public ::testing::TestWithParam<PlaylistStart> {};

TEST_P(PlaylistStartTest, StartBeforeTheFirstTimestampCutsFromTheStart) {
  const PlaylistStart& start = GetParam();
  const std::string in = start.playlist();
  const std::string out = scratch_dir(std::string("playlist_start_") + start.name) + "/out.mkv";
  const CutOutcome cut = run_cut(in, out, start.start_ms, -1);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const std::vector<int64_t> keyframes = keyframes_ms(in, "v:0");
  ASSERT_FALSE(keyframes.empty());
  EXPECT_EQ(json_integer(cut.result, "actual_start_ms"), keyframes.front());
  expect_video_range(in, out, start.start_ms, -1);
  expect_streams_start_with_video(out);
}

INSTANTIATE_TEST_SUITE_P(Starts, PlaylistStartTest, ::testing::ValuesIn(kPlaylistStarts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// 6 s of raw H.264 at 25 fps: packets without any time, on an input that
// cannot seek.
std::string raw_h264() {
  return fixture("start_edges_raw.h264",
                 "-f lavfi -i testsrc2=size=160x120:rate=25:duration=6 -c:v libx264 "
                 "-preset ultrafast -g 25 -f h264");
}

struct RawCase {
  const char* name;
  const char* extension;
  int64_t end_ms;
  int64_t pictures;
};

const RawCase kRawCases[] = {
    {"whole_into_mp4", "mp4", -1, 150},
    {"whole_into_mkv", "mkv", -1, 150},
    {"to_3s_into_mkv", "mkv", 3000, 75},
};

class RawStreamTest : public ::testing::TestWithParam<RawCase> {};

// The packets get the times their durations add up to, as the ffmpeg
// tool's copy gives them, so a cut from 0 copies the stream (it copied
// nothing and reported done before), and an end is honoured.
TEST_P(RawStreamTest, CutFromItsStartCopiesItsPictures) {
  const RawCase& c = GetParam();
  const std::string out = scratch_dir(std::string("raw_stream_") + c.name) + "/cut." + c.extension;
  const CutOutcome cut = run_cut(raw_h264(), out, 0, c.end_ms);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(json_integer(cut.result, "packets_written"), c.pictures);
  EXPECT_EQ(decoded_frames(out, "v:0"), c.pictures);
}

INSTANTIATE_TEST_SUITE_P(Table, RawStreamTest, ::testing::ValuesIn(kRawCases),
                         [](const ::testing::TestParamInfo<RawCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
