// SPDX-License-Identifier: LGPL-2.1-or-later
// Open groups of pictures: a cut at any key frame of an open-GOP input, from
// any container into any, starts with that key frame, drops the leading
// pictures that show before it (they refer to pictures before the cut), has
// strictly increasing decode times, and decodes; an MPEG-TS output's first
// key frame carries the parameter sets, so it decodes from its first picture.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// 10 s x264 with open groups, a key frame every 30 pictures (1.2 s), three
// B-frames, and AAC.
std::string open_gop(const std::string& extension) {
  return fixture("open_gop_10s." + extension,
                 "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 10 -c:v libx264 "
                 "-bf 3 -x264-params open-gop=1:keyint=30:min-keyint=30:scenecut=0 -c:a aac");
}

// The lines ffmpeg prints at level error while decoding path. The H.264
// decoder's one "mmco: unref short failure" is left out: x264's open groups
// carry memory-management commands past the key frame that name pictures
// before it, and any decoder that starts there, a player's seek as much as
// ffmpeg's own copy of the same cut, reports them.
std::vector<std::string> decode_errors(const std::string& path) {
  const std::string text = run("ffmpeg -v error -i " + shell_quote(path) + " -f null - 2>&1");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find("mmco: unref short failure") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

struct OpenGopCase {
  const char* name;
  const char* input;
  const char* output;
};

void PrintTo(const OpenGopCase& c, std::ostream* os) {
  *os << c.name;
}

const OpenGopCase kCases[] = {
    {"MatroskaToMp4", "mkv", "mp4"}, {"MatroskaToMatroska", "mkv", "mkv"},
    {"MatroskaToTs", "mkv", "ts"},   {"Mp4ToMp4", "mp4", "mp4"},
    {"Mp4ToMatroska", "mp4", "mkv"}, {"Mp4ToTs", "mp4", "ts"},
    {"TsToMp4", "ts", "mp4"},        {"TsToMatroska", "ts", "mkv"},
    {"TsToTs", "ts", "ts"},
};

constexpr int64_t kCutLengthMs = 4000;

class OpenGop : public testing::TestWithParam<OpenGopCase> {};

TEST_P(OpenGop, EveryKeyFrameStartsACleanCut) {
  const OpenGopCase& c = GetParam();
  const std::string in = open_gop(c.input);
  const std::string dir = scratch_dir(std::string("OpenGop_") + c.name);
  const std::vector<int64_t> keyframes = keyframes_ms(in, "v:0");
  ASSERT_GE(keyframes.size(), 8u);
  for (const int64_t keyframe_ms : keyframes) {
    SCOPED_TRACE("key frame at " + std::to_string(keyframe_ms) + " ms");
    const std::string out = dir + "/cut_" + std::to_string(keyframe_ms) + "." + c.output;
    const CutOutcome cut = run_cut(in, out, keyframe_ms, keyframe_ms + kCutLengthMs);
    ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;

    const std::vector<Packet> video = read_packets(out, "v:0");
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    int64_t last_dts = kNoTime;
    for (const Packet& packet : video) {
      EXPECT_GE(packet.pts, video.front().pts) << "no picture shows before the key frame";
      if (packet.dts == kNoTime) continue;
      if (last_dts != kNoTime) {
        EXPECT_GT(packet.dts, last_dts);
      }
      last_dts = packet.dts;
    }
    EXPECT_EQ(decode_errors(out), std::vector<std::string>{});
    // Every picture decodes, the first one included; an MP4 output hides
    // the ones past the end that pictures before it needed.
    const TimeBase base = time_base(out, "v:0");
    int64_t shown = 0;
    for (const Packet& packet : video) {
      const bool past_end = ticks_to_ms(packet.pts - video.front().pts, base) >= kCutLengthMs;
      if (!past_end || std::string(c.output) != "mp4") ++shown;
    }
    EXPECT_EQ(decoded_frames(out, "v:0"), shown);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, OpenGop, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<OpenGopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
