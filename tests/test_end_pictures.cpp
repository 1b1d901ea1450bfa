// SPDX-License-Identifier: LGPL-2.1-or-later
// No picture shown before the end is lost: with B-frames, pictures shown
// before the end follow in file order the first one shown at or past it and
// may refer to it. The copy reads on until decode order passes the end,
// keeps every picture shown before it and the ones past it that they may
// need. MP4 and MOV outputs hide those by their edit list; Matroska and
// MPEG-TS cannot, and show them. The result's end_ms says where the
// output's pictures end.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// 10 s 25 fps with B-frames and AAC.
std::string bframes(const std::string& codec, const std::string& extension) {
  const std::string video =
      codec == "hevc" ? "-c:v libx265 -x265-params log-level=error" : "-c:v libx264 -bf 3";
  const std::string tag =
      codec == "hevc" && extension != "ts" && extension != "mkv" ? " -tag:v hvc1" : "";
  return fixture("bframes_" + codec + "_10s." + extension,
                 "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 10 " + video + tag +
                     " -c:a aac");
}

// On the input's own scale (MPEG-TS starts near 1.4 s); where the inputs
// have B-frames shown before the end that follow a picture shown after it.
constexpr int64_t kEndMs = 9860;

// The input's pictures shown from its start to before the end.
int64_t pictures_before_end(const std::string& in) {
  const TimeBase base = time_base(in, "v:0");
  int64_t count = 0;
  for (const Packet& packet : read_packets(in, "v:0")) {
    if (packet.pts != kNoTime && ticks_to_ms(packet.pts, base) < kEndMs) ++count;
  }
  return count;
}

struct EndCase {
  const char* name;
  const char* codec;
  const char* input;
  const char* output;
  bool hides_past_end;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

const EndCase kCases[] = {
    {"H264MovToMov", "h264", "mov", "mov", true},
    {"H264Mp4ToMp4", "h264", "mp4", "mp4", true},
    {"H264Mp4ToMatroska", "h264", "mp4", "mkv", false},
    {"H264Mp4ToTs", "h264", "mp4", "ts", false},
    {"H264MatroskaToMp4", "h264", "mkv", "mp4", true},
    {"H264MatroskaToMatroska", "h264", "mkv", "mkv", false},
    {"H264TsToMp4", "h264", "ts", "mp4", true},
    {"H264TsToTs", "h264", "ts", "ts", false},
    {"HevcMovToMov", "hevc", "mov", "mov", true},
    {"HevcMp4ToMp4", "hevc", "mp4", "mp4", true},
    {"HevcMp4ToMatroska", "hevc", "mp4", "mkv", false},
    {"HevcMp4ToTs", "hevc", "mp4", "ts", false},
    {"HevcMatroskaToMp4", "hevc", "mkv", "mp4", true},
    {"HevcMatroskaToMatroska", "hevc", "mkv", "mkv", false},
    {"HevcTsToMp4", "hevc", "ts", "mp4", true},
    {"HevcTsToTs", "hevc", "ts", "ts", false},
};

class EndPictures : public testing::TestWithParam<EndCase> {};

TEST_P(EndPictures, EveryPictureBeforeTheEndIsKept) {
  const EndCase& c = GetParam();
  const std::string in = bframes(c.codec, c.input);
  const std::string out = scratch_dir(std::string("EndPictures_") + c.name) + "/cut." + c.output;
  const CutOutcome cut = run_cut(in, out, 0, kEndMs);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;

  const ExpectedVideo expected = expected_video(in, 0, kEndMs);
  const int64_t before_end = pictures_before_end(in);
  ASSERT_EQ(expected.shown_before_end, before_end);
  // Every picture before the end is written, and those past it that they
  // needed.
  const TimeBase base = time_base(out, "v:0");
  const std::vector<Packet> video = read_packets(out, "v:0");
  ASSERT_EQ(static_cast<int64_t>(video.size()), expected.packets);
  // On the output's own scale, from its first picture, which is the key
  // frame the cut starts at.
  int64_t written_before_end = 0;
  for (const Packet& packet : video) {
    if (packet.pts != kNoTime &&
        ticks_to_ms(packet.pts - video.front().pts, base) < kEndMs - expected.keyframe_ms) {
      ++written_before_end;
    }
  }
  EXPECT_EQ(written_before_end, before_end);
  // What a player shows: the pictures before the end, and where the output
  // cannot hide them, the ones past it.
  const bool past_end_written = expected.last_pts_ms >= kEndMs;
  EXPECT_EQ(decoded_frames(out, "v:0"), c.hides_past_end ? before_end : expected.packets);
  // The end is the asked one unless pictures past it are shown.
  const int64_t end_ms = past_end_written && !c.hides_past_end ? expected.end_ms : kEndMs;
  EXPECT_EQ(json_integer(cut.result, "end_ms"), end_ms);
  EXPECT_EQ(run("ffmpeg -v error -i " + shell_quote(out) + " -f null - 2>&1"), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, EndPictures, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
