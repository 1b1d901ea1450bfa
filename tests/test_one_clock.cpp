// SPDX-License-Identifier: LGPL-2.1-or-later
// Every stream of a cut is shifted by one clock, so each stream keeps its
// place against the video: an audio track that starts 0.478 s after the
// picture still does, a commentary track that starts at 5 s still starts
// 5 s in, and mid-file cuts keep audio and video together. Each case
// compares every stream's start against the video's with what
// `ffmpeg -ss A -to B -i IN -map 0 -c copy` writes, within one audio frame.
// ffmpeg keeps the audio read before the key frame at negative times (from
// MPEG-TS, up to a whole picture group of it); a cut starts with the video
// and the audio frame playing there, so against ffmpeg's start below 0 a
// cut's start is 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// One AAC frame at 48 kHz is 21.3 ms.
constexpr double kAudioFrameMs = 1024 * 1000.0 / 48000;

// 10 s H.264 from 0, AAC from 0.478 s (9 s), a second AAC track from 5 s
// (5 s), in the given container.
std::string late_streams(const std::string& extension) {
  return fixture("clock_late_streams." + extension,
                 "-f lavfi -i testsrc=size=320x240:rate=25:duration=10"
                 " -itsoffset 0.478 -f lavfi -i "
                 "sine=frequency=440:sample_rate=48000:duration=9"
                 " -itsoffset 5 -f lavfi -i "
                 "sine=frequency=660:sample_rate=48000:duration=5"
                 " -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 25 "
                 "-pix_fmt yuv420p"
                 " -c:a aac -b:a 64k");
}

struct Range {
  const char* name;
  int64_t from_ms;  // after the input's start
  int64_t to_ms;
};

void PrintTo(const Range& range, std::ostream* os) {
  *os << range.name;
}

const char* const kInputs[] = {"mp4", "mkv", "ts"};
const char* const kOutputs[] = {"mp4", "mkv", "ts"};
const Range kRanges[] = {
    {"from_start", 0, 8000},
    {"middle", 2000, 7000},
    {"after_commentary_start", 6000, 9000},
};

// Each stream's first pts against the video's, in milliseconds, by stream
// index; from ffprobe's reading of every packet.
std::map<int, double> starts_against_video(const std::string& path) {
  const nlohmann::json packets = ffprobe_json("-show_entries packet=stream_index,pts_time", path)
                                     .value("packets", nlohmann::json::array());
  std::map<int, double> first;
  for (const nlohmann::json& packet : packets) {
    const std::string pts_time = text_field(packet, "pts_time");
    if (pts_time.empty()) continue;
    const int stream = static_cast<int>(integer_field(packet, "stream_index", -1));
    const double time = std::stod(pts_time) * 1000;
    if (!first.count(stream) || time < first[stream]) first[stream] = time;
  }
  std::map<int, double> starts;
  for (const auto& [stream, time] : first) starts[stream] = time - first[0];
  return starts;
}

double input_start_ms(const std::string& path) {
  return std::stod(text_field(read_format(path), "start_time")) * 1000;
}

using ClockCase = std::tuple<const char*, const char*, Range>;

std::string case_name(const testing::TestParamInfo<ClockCase>& info) {
  const auto& [input, output, range] = info.param;
  return std::string(input) + "_to_" + output + "_" + range.name;
}

class OneClock : public testing::TestWithParam<ClockCase> {};

TEST_P(OneClock, StreamsKeepTheirPlacesAgainstTheVideo) {
  const auto& [input, output, range] = GetParam();
  const std::string in = late_streams(input);
  const std::string dir = scratch_dir("OneClock_" + case_name({GetParam(), 0}));
  const std::string ours = dir + "/cut." + output;
  const std::string theirs = dir + "/ffmpeg." + output;
  // Starts are on the input's own scale, which begins at 1.4 s in MPEG-TS.
  const double origin_ms = input_start_ms(in);
  const int64_t start_ms = std::llround(origin_ms) + range.from_ms;
  const int64_t end_ms = std::llround(origin_ms) + range.to_ms;

  const CutOutcome cut = run_cut(in, ours, start_ms, end_ms);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  int status = 0;
  const std::string errors =
      run("ffmpeg -nostdin -y -v error -ss " + std::to_string(range.from_ms / 1e3) + " -to " +
              std::to_string(range.to_ms / 1e3) + " -i " + shell_quote(in) + " -map 0 -c copy " +
              shell_quote(theirs) + " 2>&1",
          &status);
  ASSERT_EQ(status, 0) << errors;

  const std::map<int, double> our_starts = starts_against_video(ours);
  const std::map<int, double> their_starts = starts_against_video(theirs);
  ASSERT_EQ(our_starts.size(), 3u);
  ASSERT_EQ(their_starts.size(), 3u);
  for (const auto& [stream, start] : our_starts) {
    EXPECT_GE(start, 0) << "stream " << stream << " starts before the video";
    EXPECT_NEAR(start, std::max(their_starts.at(stream), 0.0), kAudioFrameMs)
        << "stream " << stream;
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, OneClock,
                         testing::Combine(testing::ValuesIn(kInputs), testing::ValuesIn(kOutputs),
                                          testing::ValuesIn(kRanges)),
                         case_name);

// The commentary's delay is kept whole: a cut from the start leaves it at
// 5 s (less the encoder's lead-in frame), not at 0.
TEST(OneClockDelay, ALateTrackKeepsItsDelay) {
  const std::string in = late_streams("mkv");
  const std::string out = scratch_dir("OneClockDelay") + "/cut.mp4";
  const CutOutcome cut = run_cut(in, out, 0, 8000);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const std::map<int, double> starts = starts_against_video(out);
  EXPECT_NEAR(starts.at(1), 478 - kAudioFrameMs, 2);
  EXPECT_NEAR(starts.at(2), 5000 - kAudioFrameMs, 2);
}

}  // namespace
