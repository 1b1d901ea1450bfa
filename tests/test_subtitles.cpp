// SPDX-License-Identifier: LGPL-2.1-or-later
// Subtitles keep their place against the picture: a subtitle stream is
// shifted by the video's start, not by its own first cue, and a cue that
// began before the cut is shortened to start at 0, whatever the container
// and however far back the seek lands.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// Cues at known times; the cut from 9000 ms starts at the key frame at
// 8000 ms, between the second cue's start and end.
constexpr const char* kCues =
    "1\n00:00:03,000 --> 00:00:04,000\nbefore the cut\n\n"
    "2\n00:00:07,500 --> 00:00:08,500\nacross the start\n\n"
    "3\n00:00:10,000 --> 00:00:11,000\nten\n\n"
    "4\n00:00:13,000 --> 00:00:14,000\nthirteen\n\n";

// 24 s H.264/AAC with the cues as subtitles, key frame every 2 s; the
// subtitle stream's disposition when one is given.
std::string with_cues(const std::string& name, const std::string& subtitle_codec,
                      const std::string& disposition) {
  const std::string cues = text_fixture("cues_across_the_start.srt", kCues);
  return fixture(name, h264_aac_inputs(24) + " -i " + shell_quote(cues) + " -map 0 -map 1 -map 2 " +
                           h264_aac_codecs() + " -c:s " + subtitle_codec +
                           (disposition.empty() ? "" : " -disposition:s:0 " + disposition));
}

struct Cue {
  int64_t start_ms;
  int64_t duration_ms;
  bool operator==(const Cue&) const = default;
};

void PrintTo(const Cue& cue, std::ostream* os) {
  *os << "{" << cue.start_ms << " ms, " << cue.duration_ms << " ms}";
}

struct SubtitleCase {
  const char* name;
  const char* fixture_name;
  const char* codec;
  const char* extension;
  const char* disposition;
  // Cues with text, relative to the key frame at 8000 ms: the cue that
  // began before it starts with the picture, shortened, also where the seek
  // passes it (Matroska seeks to the key frame's cluster).
  std::vector<Cue> expected;
};

void PrintTo(const SubtitleCase& c, std::ostream* os) {
  *os << c.name;
}

// A mov_text sample of two bytes is the empty sample that fills a gap.
constexpr int kEmptyMovTextSize = 2;

const SubtitleCase kSubtitleCases[] = {
    {"matroska_srt",
     "h264_aac_srt_24s.mkv",
     "srt",
     "mkv",
     "",
     {{0, 500}, {2000, 1000}, {5000, 1000}}},
    {"matroska_srt_forced",
     "h264_aac_srt_forced_24s.mkv",
     "srt",
     "mkv",
     "forced",
     {{0, 500}, {2000, 1000}, {5000, 1000}}},
    {"matroska_ass",
     "h264_aac_ass_24s.mkv",
     "ass",
     "mkv",
     "",
     {{0, 500}, {2000, 1000}, {5000, 1000}}},
    {"mp4_mov_text",
     "h264_aac_mov_text_24s.mp4",
     "mov_text",
     "mp4",
     "",
     {{0, 500}, {2000, 1000}, {5000, 1000}}},
};

class Subtitles : public testing::TestWithParam<SubtitleCase> {};

TEST_P(Subtitles, FollowThePicture) {
  const SubtitleCase& c = GetParam();
  const std::string dir = scratch_dir(std::string("Subtitles_") + c.name);
  const std::string in = with_cues(c.fixture_name, c.codec, c.disposition);
  const std::string out = dir + "/cut." + c.extension;

  const CutOutcome cut = run_cut(in, out, 9000, 20000);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;

  // The picture starts at 0, so a cue's output time is its distance from
  // the key frame.
  const std::vector<Packet> video = read_packets(out, "v:0");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(ticks_to_ms(video.front().pts, time_base(out, "v:0")), 0);

  const TimeBase base = time_base(out, "s:0");
  const bool is_mov_text = std::string(c.codec) == "mov_text";
  std::vector<Cue> cues;
  for (const Packet& packet : read_packets(out, "s:0")) {
    ASSERT_NE(packet.pts, kNoTime);
    EXPECT_GE(packet.pts, 0);
    if (is_mov_text && packet.size <= kEmptyMovTextSize) continue;
    cues.push_back({ticks_to_ms(packet.pts, base), ticks_to_ms(packet.duration, base)});
  }
  EXPECT_EQ(cues, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Containers, Subtitles, testing::ValuesIn(kSubtitleCases),
                         [](const testing::TestParamInfo<SubtitleCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
