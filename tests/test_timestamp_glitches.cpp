// SPDX-License-Identifier: LGPL-2.1-or-later
// A stream whose dts repeats or goes back once (joined or damaged files)
// still cuts: each output stream's dts is made to increase the way its muxer
// wants. Inputs without glitches keep every timestamp as it was.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// 2 s H.264 (no B-frames, so pts equals dts) and AAC in MPEG-TS, its
// timestamps moved by `offset` seconds.
std::string segment(const std::string& name, const std::string& offset) {
  return fixture(name,
                 "-f lavfi -i testsrc=size=320x240:rate=25:duration=2"
                 " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2"
                 " -c:v libx264 -preset ultrafast -bf 0 -g 50 -pix_fmt yuv420p"
                 " -c:a aac -ac 2 -b:a 64k -output_ts_offset " +
                     offset);
}

// Three segments joined byte by byte: the second begins on the first one's
// last video dts (a repeated dts), the third two frames before the second
// one's last (a dts that goes back). The audio overlaps at both joins.
std::string joined_with_glitches(const std::string& dir) {
  const std::string joined = dir + "/joined.ts";
  concatenate({segment("glitch_part_1.ts", "0"), segment("glitch_part_2.ts", "1.981333"),
               segment("glitch_part_3.ts", "3.84")},
              joined);
  return joined;
}

struct Glitches {
  int repeated = 0;
  int decreasing = 0;
};

Glitches video_glitches(const std::vector<Packet>& list) {
  Glitches found;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].dts == kNoTime || list[i - 1].dts == kNoTime) continue;
    if (list[i].dts == list[i - 1].dts) ++found.repeated;
    if (list[i].dts < list[i - 1].dts) ++found.decreasing;
  }
  return found;
}

struct GlitchCase {
  const char* name;
  const char* extension;
  bool stores_dts;  // Matroska keeps only the pts
};

void PrintTo(const GlitchCase& c, std::ostream* os) {
  *os << c.name;
}

const GlitchCase kGlitchCases[] = {
    {"mp4", "mp4", true},
    {"matroska", "mkv", false},
    {"mpegts", "ts", true},
};

class TimestampGlitches : public testing::TestWithParam<GlitchCase> {};

TEST_P(TimestampGlitches, CutThrough) {
  const GlitchCase& c = GetParam();
  const std::string dir = scratch_dir(std::string("TimestampGlitches_") + c.name);
  const std::string in = joined_with_glitches(dir);
  const std::vector<Packet> in_video = read_packets(in, "v:0");
  const Glitches glitches = video_glitches(in_video);
  ASSERT_EQ(glitches.repeated, 1) << "the fixture lost its repeated dts";
  ASSERT_EQ(glitches.decreasing, 1) << "the fixture lost its decreasing dts";

  const std::string out = dir + "/cut." + c.extension;
  const CutOutcome cut = run_cut(in, out, 0, -1);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;

  // Every picture is there, readable, in increasing decode order.
  const std::vector<Packet> video = read_packets(out, "v:0");
  EXPECT_EQ(video.size(), in_video.size());
  EXPECT_EQ(decoded_frames(out, "v:0"), static_cast<int64_t>(in_video.size()));
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_NE(video[i].pts, kNoTime) << "packet " << i;
    if (!c.stores_dts) continue;
    ASSERT_NE(video[i].dts, kNoTime) << "packet " << i;
    EXPECT_GE(video[i].pts, video[i].dts) << "packet " << i;
    if (i > 0) {
      EXPECT_GT(video[i].dts, video[i - 1].dts) << "packet " << i;
    }
  }
  EXPECT_FALSE(read_packets(out, "a:0").empty());
}

INSTANTIATE_TEST_SUITE_P(Outputs, TimestampGlitches, testing::ValuesIn(kGlitchCases),
                         [](const testing::TestParamInfo<GlitchCase>& info) {
                           return std::string(info.param.name);
                         });

struct CleanCase {
  const char* name;
  std::string (*input)();
  const char* extension;
  bool stores_dts;
};

void PrintTo(const CleanCase& c, std::ostream* os) {
  *os << c.name;
}

const CleanCase kCleanCases[] = {
    {"mp4", h264_aac_mp4, "mp4", true},
    {"matroska", h264_aac_mkv, "mkv", false},
    {"mpegts", h264_aac_ts, "ts", true},
};

class CleanTimestamps : public testing::TestWithParam<CleanCase> {};

// The input's ticks, relative to the stream's first copied packet, in the
// output's time base, rounded to nearest as the copy rescales them.
int64_t rescaled(int64_t ticks, TimeBase from, TimeBase to) {
  const long double value = static_cast<long double>(ticks) * from.num * to.den / from.den / to.num;
  return static_cast<int64_t>(value < 0 ? value - 0.5L : value + 0.5L);
}

// Each output stream is a run of the input's packets with the same payloads
// and the same distances between timestamps. The distances count from the
// second packet: an audio packet still playing at the start begins there,
// so the first one may be moved on by less than its duration.
void expect_shifted_copy(const std::string& in, const std::string& out, const std::string& stream,
                         bool stores_dts) {
  const std::vector<Packet> from = read_packets(in, stream, Payload::kHashed);
  const std::vector<Packet> to = read_packets(out, stream, Payload::kHashed);
  const TimeBase in_base = time_base(in, stream);
  const TimeBase out_base = time_base(out, stream);
  ASSERT_GT(to.size(), 1u);
  size_t first = 0;
  while (first < from.size() && from[first].hash != to.front().hash) ++first;
  ASSERT_LT(first + to.size(), from.size() + 1) << stream << ": not a run of the input";
  const Packet& in_origin = from[first + 1];
  const Packet& out_origin = to[1];
  for (size_t i = 0; i < to.size(); ++i) {
    const Packet& source = from[first + i];
    ASSERT_EQ(to[i].hash, source.hash) << stream << " packet " << i;
    const int64_t moved_on = i == 0 ? rescaled(source.duration, in_base, out_base) : 0;
    if (source.pts != kNoTime && to[i].pts != kNoTime) {
      const int64_t expected = rescaled(source.pts - in_origin.pts, in_base, out_base);
      EXPECT_GE(to[i].pts - out_origin.pts, expected) << stream << " pts of packet " << i;
      EXPECT_LE(to[i].pts - out_origin.pts, expected + moved_on)
          << stream << " pts of packet " << i;
    }
    if (stores_dts && source.dts != kNoTime && to[i].dts != kNoTime) {
      const int64_t expected = rescaled(source.dts - in_origin.dts, in_base, out_base);
      EXPECT_GE(to[i].dts - out_origin.dts, expected) << stream << " dts of packet " << i;
      EXPECT_LE(to[i].dts - out_origin.dts, expected + moved_on)
          << stream << " dts of packet " << i;
    }
  }
}

TEST_P(CleanTimestamps, KeepTheirDistances) {
  const CleanCase& c = GetParam();
  const std::string in = c.input();
  const std::string out =
      scratch_dir(std::string("CleanTimestamps_") + c.name) + "/cut." + c.extension;
  const CutOutcome cut = run_cut(in, out, 9000, 20000);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  expect_shifted_copy(in, out, "v:0", c.stores_dts);
  expect_shifted_copy(in, out, "a:0", c.stores_dts);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CleanTimestamps, testing::ValuesIn(kCleanCases),
                         [](const testing::TestParamInfo<CleanCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
