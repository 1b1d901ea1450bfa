// SPDX-License-Identifier: LGPL-2.1-or-later
// The audio packet still playing at the cut's start starts at 0 whole, and
// the rest of its stream moves on with it: no packet overlaps the next (an
// Opus decoder reports that), and the output decodes without an error line,
// as ffmpeg's own copy of the same range does.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// 20 s H.264 with a key frame every 2 s, and Opus or AAC audio, Matroska.
std::string with_audio(const std::string& codec) {
  return fixture("h264_" + codec + "_20s.mkv",
                 "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 20 -c:v libx264 "
                 "-g 50 -c:a " +
                     codec);
}

struct AudioStartCase {
  const char* name;
  const char* codec;
  const char* output;
};

void PrintTo(const AudioStartCase& c, std::ostream* os) {
  *os << c.name;
}

const AudioStartCase kCases[] = {
    {"OpusToMatroska", "libopus", "mkv"}, {"OpusToMp4", "libopus", "mp4"},
    {"OpusToTs", "libopus", "ts"},        {"AacToMatroska", "aac", "mkv"},
    {"AacToMp4", "aac", "mp4"},
};

// Starts between key frames, so that audio packets straddle the key frame.
constexpr int64_t kStartsMs[] = {5000, 9300, 11000};

class AudioStart : public testing::TestWithParam<AudioStartCase> {};

TEST_P(AudioStart, NoPacketOverlapsTheNext) {
  const AudioStartCase& c = GetParam();
  const std::string in = with_audio(c.codec);
  const std::string dir = scratch_dir(std::string("AudioStart_") + c.name);
  for (const int64_t start_ms : kStartsMs) {
    SCOPED_TRACE("from " + std::to_string(start_ms) + " ms");
    const std::string out = dir + "/cut_" + std::to_string(start_ms) + "." + c.output;
    const CutOutcome cut = run_cut(in, out, start_ms, start_ms + 5000);
    ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
    const std::vector<Packet> audio = read_packets(out, "a:0");
    ASSERT_GT(audio.size(), 1u);
    for (size_t i = 1; i < audio.size(); ++i) {
      EXPECT_LE(audio[i - 1].pts + audio[i - 1].duration, audio[i].pts) << "packet " << i;
    }
    EXPECT_EQ(run("ffmpeg -v error -i " + shell_quote(out) + " -f null - 2>&1"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioStart, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AudioStartCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
