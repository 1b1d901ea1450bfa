// SPDX-License-Identifier: LGPL-2.1-or-later
// A start that is a key-frame time as listed (the key frame's pts rounded
// to the millisecond) starts at that key frame, also when the rounding went
// down: at 29.97 fps a key frame every 50 frames is at 1668.33 ms, listed as
// 1668. Every listed key frame of each fixture, read with ffprobe, starts a
// cut that reports it and copies the input's pictures from it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

constexpr int64_t kCutLengthMs = 400;

struct ListedCase {
  const char* name;
  const char* rate;
  int group;  // frames from one key frame to the next
  const char* extension;
};

const ListedCase kListedCases[] = {
    {"ntsc_rate_mp4", "30000/1001", 50, "mp4"},
    {"ntsc_rate_ts", "30000/1001", 50, "ts"},
    {"groups_of_47_mp4", "30", 47, "mp4"},
    {"groups_of_47_ts", "30", 47, "ts"},
};

void PrintTo(const ListedCase& c, std::ostream* os) {
  *os << c.name;
}

// 12 s H.264 at the given rate with a key frame every `group` frames.
std::string fixture_for(const ListedCase& c) {
  const std::string group = std::to_string(c.group);
  return fixture(std::string("listed_keyframes_") + c.name + "." + c.extension,
                 std::string("-f lavfi -i testsrc=size=320x240:duration=12:rate=") + c.rate +
                     " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g " + group +
                     " -keyint_min " + group + " -sc_threshold 0");
}

class ListedKeyframes : public testing::TestWithParam<ListedCase> {};

TEST_P(ListedKeyframes, EachStartsACutAtItself) {
  const ListedCase& c = GetParam();
  const std::string in = fixture_for(c);
  const std::string dir = scratch_dir(std::string("ListedKeyframes_") + c.name);
  const std::vector<int64_t> listed = keyframes_ms(in, "v:0");
  ASSERT_GE(listed.size(), 7u);
  for (int64_t keyframe_ms : listed) {
    SCOPED_TRACE("start " + std::to_string(keyframe_ms));
    const std::string out = dir + "/cut_" + std::to_string(keyframe_ms) + "." + c.extension;
    const CutOutcome cut = run_cut(in, out, keyframe_ms, keyframe_ms + kCutLengthMs);
    ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
    EXPECT_EQ(json_integer(cut.result, "actual_start_ms"), keyframe_ms) << cut.result;
    // The pictures are the input's from that key frame (times between
    // whole milliseconds make the helper's last-picture time inexact here).
    const ExpectedVideo expected = expected_video(in, keyframe_ms, keyframe_ms + kCutLengthMs);
    EXPECT_EQ(expected.keyframe_ms, keyframe_ms);
    const std::vector<StreamTimes> times = stream_times(out);
    const StreamTimes* video = first_video(times);
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(video->first_is_key);
    EXPECT_EQ(video->packets, expected.packets);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ListedKeyframes, testing::ValuesIn(kListedCases),
                         [](const testing::TestParamInfo<ListedCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
