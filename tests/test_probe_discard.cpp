// SPDX-License-Identifier: LGPL-2.1-or-later
// The probe's key-frame scan skips every stream but the scanned one. These
// tests check that its key-frame list is exactly what a reading of all
// streams gives: ffprobe's packet listing, converted to milliseconds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "videocut.h"

using namespace testing_support;

namespace {

struct DiscardCase {
  const char* name;
  const char* file;
  const char* arguments;  // ffmpeg inputs, maps and codecs
};

// Key frames every 45 frames at 30000/1001 fps fall on half milliseconds
// (0, 1501.5, 3003 ...), so the rounding of each time is checked too. Every
// case carries streams besides the scanned one, some before it.
const DiscardCase kCases[] = {
    {"Mp4TwoAudio", "discard_two_audio.mp4",
     "-f lavfi -i testsrc=size=320x240:rate=30000/1001:duration=8 "
     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 "
     "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=8 "
     "-map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -bf 2 -g 45 -keyint_min 45 "
     "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 64k"},
    {"MatroskaAudioFirstTwoVideo", "discard_audio_first.mkv",
     "-f lavfi -i testsrc=size=320x240:rate=30000/1001:duration=8 "
     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 "
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=8 "
     "-map 1:a -map 0:v -map 2:v -c:v libx264 -preset ultrafast -bf 2 -g 45 -keyint_min 45 "
     "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 64k"},
    {"WebmVp8Vorbis", "discard_vp8_vorbis.webm",
     "-f lavfi -i testsrc=size=320x240:rate=30000/1001:duration=8 "
     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 "
     "-map 1:a -map 0:v -c:v libvpx -deadline realtime -cpu-used 8 -b:v 300k -g 45 "
     "-keyint_min 45 -c:a libvorbis -ac 2"},
    {"WebmVp9Opus", "discard_vp9_opus.webm",
     "-f lavfi -i testsrc=size=320x240:rate=30000/1001:duration=8 "
     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 "
     "-map 0:v -map 1:a -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k -g 45 "
     "-keyint_min 45 -c:a libopus -ac 2"},
    {"MpegTsTwoAudio", "discard_two_audio.ts",
     "-f lavfi -i testsrc=size=320x240:rate=30000/1001:duration=8 "
     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 "
     "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=8 "
     "-map 1:a -map 0:v -map 2:a -c:v libx264 -preset ultrafast -bf 2 -g 45 -keyint_min 45 "
     "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 64k -c:a:1 mp2"},
};

// The first video stream's key-packet times, read with every stream of the
// file demuxed, as many as the probe lists.
std::vector<int64_t> keyframes_read_in_full(const std::string& path) {
  const std::vector<Stream> video = read_streams(path, "v:0");
  std::vector<int64_t> times;
  if (video.empty()) return times;
  for (const Packet& packet : read_packets(path)) {
    if (times.size() == kMaxListedKeyframes) break;
    if (packet.stream != video.front().index || !packet.key || packet.pts == kNoTime) continue;
    times.push_back(ticks_to_ms(packet.pts, video.front().time_base));
  }
  return times;
}

class ProbeDiscard : public testing::TestWithParam<DiscardCase> {};

TEST_P(ProbeDiscard, KeyframeListMatchesReadingOfAllStreams) {
  const std::string path = fixture(GetParam().file, GetParam().arguments);
  const std::string text = videocut_probe(path.c_str());
  ASSERT_EQ(text.rfind("{\"ok\":true", 0), 0u) << text;
  const std::vector<int64_t> expected = keyframes_read_in_full(path);
  // Six key frames at least, so the list is more than its first entry.
  ASSERT_GE(expected.size(), 6u);
  EXPECT_EQ(json_integers(text, "keyframes_ms"), expected);
}

INSTANTIATE_TEST_SUITE_P(Containers, ProbeDiscard, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DiscardCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
