// SPDX-License-Identifier: LGPL-2.1-or-later
// A cut begins at the last video key frame at or before the requested start,
// also on demuxers that seek by decode time (MPEG-TS, MPEG-PS) and land on
// frames that cannot be decoded; inputs whose seek lands on a key frame
// (MP4, Matroska) are copied from there as they always were.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// 24 s MPEG-2 video (a key frame about every 2 s, B-frames) and MP2 audio in
// MPEG-PS, starting near 0.5 s. Only some key frames carry a pts.
std::string mpeg2_mp2_mpg() {
  return fixture("mpeg2_mp2_24s.mpg",
                 "-f lavfi -i testsrc=size=320x240:rate=25:duration=24"
                 " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=24"
                 " -c:v mpeg2video -g 50 -bf 2 -b:v 800k -c:a mp2 -b:a 128k");
}

// 24 s VP8 video with a key frame every 2 s and Vorbis audio in WebM.
std::string vp8_vorbis_webm() {
  return fixture("vp8_vorbis_24s.webm",
                 "-f lavfi -i testsrc=size=320x240:rate=25:duration=24"
                 " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=24"
                 " -c:v libvpx -deadline realtime -cpu-used 8 -b:v 300k -g 50 -keyint_min 50"
                 " -c:a libvorbis -b:a 64k");
}

struct StartCase {
  const char* name;
  std::string (*input)();
  int64_t start_ms;
  const char* extension;
  // The demuxer seeks by decode time, so the copy restarts at the key frame
  // from packets read before it. Elsewhere the streams begin where the seek
  // put them.
  bool seeks_by_decode_time;
  // Input and output are the same container, so packet payloads compare.
  bool same_container;
};

constexpr int64_t kEndMs = 20000;

const StartCase kStartCases[] = {
    {"ts_to_mkv_between_keyframes", h264_aac_ts, 9000, "mkv", true, false},
    {"ts_between_keyframes", h264_aac_ts, 9000, "ts", true, true},
    // The key frame at 9480 decodes at 9400, before this start, but shows after it.
    {"ts_keyframe_decoded_before_start", h264_aac_ts, 9420, "ts", true, true},
    {"ts_near_input_start", h264_aac_ts, 2000, "mkv", true, false},
    {"ts_on_keyframe", h264_aac_ts, 9480, "ts", true, true},
    {"mpg_between_keyframes", mpeg2_mp2_mpg, 9000, "mpg", true, true},
    {"mpg_to_ts", mpeg2_mp2_mpg, 12345, "ts", true, false},
    {"mp4", h264_aac_mp4, 9000, "mp4", false, true},
    {"mkv", h264_aac_mkv, 9000, "mkv", false, true},
    {"webm", vp8_vorbis_webm, 9000, "webm", false, true},
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyframeStart : public testing::TestWithParam<StartCase> {};

int64_t last_keyframe_at_or_before(const std::vector<int64_t>& keyframes, int64_t start_ms) {
  int64_t found = -1;
  for (int64_t time : keyframes) {
    if (time <= start_ms) found = std::max(found, time);
  }
  return found;
}

int64_t first_pts_ms(const std::vector<Packet>& list, TimeBase base) {
  int64_t first = kNoTime;
  for (const Packet& packet : list) {
    if (packet.pts != kNoTime && (first == kNoTime || packet.pts < first)) first = packet.pts;
  }
  return first == kNoTime ? kNoTime : ticks_to_ms(first, base);
}

// The index of the only packet of `list` whose payload is `hash`, or -1.
int only_match(const std::vector<Packet>& list, const std::string& hash) {
  int found = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].hash != hash) continue;
    if (found >= 0) return -1;
    found = static_cast<int>(i);
  }
  return found;
}

TEST_P(KeyframeStart, OutputBeginsWithLastKeyframeAtOrBeforeStart) {
  const StartCase& c = GetParam();
  const std::string in = c.input();
  const std::string out =
      scratch_dir(std::string("KeyframeStart_") + c.name) + "/cut." + c.extension;

  // The key frames as ffprobe reads them, not as the library's probe lists
  // them.
  const std::vector<int64_t> keyframes = keyframes_ms(in, "v:0");
  const int64_t expected_start = last_keyframe_at_or_before(keyframes, c.start_ms);
  ASSERT_GE(expected_start, 0) << "no listed key frame before " << c.start_ms;

  const CutOutcome cut = run_cut(in, out, c.start_ms, kEndMs);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(json_integer(cut.result, "actual_start_ms"), expected_start) << cut.result;

  const std::vector<Packet> video = read_packets(out, "v:0", Payload::kHashed);
  const std::vector<Packet> audio = read_packets(out, "a:0", Payload::kHashed);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  EXPECT_TRUE(video.front().key) << "first video packet is not a key frame";

  // The audio starts with the key frame, or later by less than one of its
  // frames: at 0 where the container keeps the timestamps as written, at
  // the muxer's common offset otherwise.
  const int64_t video_start = first_pts_ms(video, time_base(out, "v:0"));
  const int64_t audio_start = first_pts_ms(audio, time_base(out, "a:0"));
  const int64_t audio_frame_ms = ticks_to_ms(audio.front().duration, time_base(out, "a:0"));
  EXPECT_GE(audio_start, video_start);
  EXPECT_LT(audio_start - video_start, audio_frame_ms);
  const std::string extension = c.extension;
  if (extension == "mkv" || extension == "webm" || extension == "mp4") {
    EXPECT_EQ(video_start, 0);
  }

  // The picture decodes from the first frame on.
  int status = 0;
  const std::string errors = run(
      "ffmpeg -nostdin -v error -i " + shell_quote(out) + " -map 0:v:0 -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(decoded_frames(out, "v:0"), static_cast<int64_t>(video.size()));

  if (!c.same_container) return;
  // The first video packet is the input's key frame at actual_start_ms.
  const std::vector<Packet> in_video = read_packets(in, "v:0", Payload::kHashed);
  const int key = only_match(in_video, video.front().hash);
  ASSERT_GE(key, 0) << "first video packet not found once in the input";
  EXPECT_TRUE(in_video[key].key);
  EXPECT_EQ(ticks_to_ms(in_video[key].pts, time_base(in, "v:0")), expected_start);

  // The audio keeps its place against the key frame.
  const std::vector<Packet> in_audio = read_packets(in, "a:0", Payload::kHashed);
  const TimeBase in_audio_base = time_base(in, "a:0");
  const int first_audio = only_match(in_audio, audio.front().hash);
  ASSERT_GE(first_audio, 1) << "first audio packet not found once in the input";
  const int64_t in_audio_start = ticks_to_ms(in_audio[first_audio].pts, in_audio_base);
  EXPECT_NEAR(audio_start - video_start, std::max<int64_t>(in_audio_start - expected_start, 0), 1);
  if (!c.seeks_by_decode_time) return;

  // After a restart the audio begins with the audio frame playing at the
  // key frame (moved to start with it) or, when none straddles it, with the
  // first one after it: nothing earlier, nothing of it lost.
  const Packet& before = in_audio[first_audio - 1];
  EXPECT_GT(ticks_to_ms(in_audio[first_audio].pts + in_audio[first_audio].duration, in_audio_base),
            expected_start);
  EXPECT_LE(ticks_to_ms(before.pts + before.duration, in_audio_base), expected_start);
}

INSTANTIATE_TEST_SUITE_P(Inputs, KeyframeStart, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& info) {
                           return std::string(info.param.name);
                         });

// Where the seek lands on a key frame, the copy runs from there as it always
// did: the output's video packets are the input's, in decode order, from the
// key frame at 8000 ms up to the first packet shown at or after the end.
TEST(KeyframeStartUnchanged, Mp4CopiesFromTheSeekPoint) {
  const std::string in = h264_aac_mp4();
  const std::string out = scratch_dir("KeyframeStartUnchanged") + "/cut.mp4";
  const CutOutcome cut = run_cut(in, out, 9000, kEndMs);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(json_integer(cut.result, "actual_start_ms"), 8000);

  const std::vector<Packet> in_video = read_packets(in, "v:0", Payload::kHashed);
  const TimeBase base = time_base(in, "v:0");
  std::vector<std::string> expected;
  bool copying = false;
  for (const Packet& packet : in_video) {
    if (packet.key && ticks_to_ms(packet.pts, base) == 8000) copying = true;
    if (copying && ticks_to_ms(packet.pts, base) >= kEndMs) break;
    if (copying) expected.push_back(packet.hash);
  }
  std::vector<std::string> written;
  for (const Packet& packet : read_packets(out, "v:0", Payload::kHashed))
    written.push_back(packet.hash);
  EXPECT_EQ(written, expected);
}

}  // namespace
