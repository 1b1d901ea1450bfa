// SPDX-License-Identifier: LGPL-2.1-or-later
// The probe's text for real files, compared byte for byte with a text built
// from ffprobe's reading of the same file, and the edge cases of the stream
// and key-frame lists.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// Three seconds of sound and no video stream, so nothing in the file can supply a key frame or a
// picture size.
std::string audio_only_m4a() {
  return fixture("probe_audio_only.m4a",
                 "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
                 "-c:a aac -ac 2 -b:a 64k");
}

// Stream 0 audio, stream 1 video: the key-frame stream is not stream 0.
std::string audio_then_video_mp4() {
  // The order of the -map options sets the stream indexes: 1:a comes first and becomes stream 0,
  // 0:v becomes stream 1.
  return fixture("probe_audio_then_video.mp4",
                 h264_aac_inputs(4) + " -map 1:a -map 0:v " + h264_aac_codecs());
}

// Two H.264 streams, key frames every 2 s in the first and every 0.4 s in
// the second, so the lists tell them apart.
std::string two_videos_mkv() {
  // At 25 fps a group of 50 frames lasts 2 s and one of 10 lasts 0.4 s. Equal -g and -keyint_min
  // with -sc_threshold 0 keep the encoder from adding key frames at scene changes, which would
  // blur the difference between the two streams.
  return fixture("probe_two_videos.mkv",
                 "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
                 "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -map 0:v -map 1:v "
                 "-c:v libx264 -preset ultrafast -g:v:0 50 -keyint_min:v:0 50 -g:v:1 10 "
                 "-keyint_min:v:1 10 -sc_threshold 0");
}

// An MP3 with a PNG cover: the picture stream is video with a 0/0 average
// frame rate and a key packet without pts.
std::string cover_art_mp3() {
  // The picture has to exist first, because its path goes into the arguments of the second ffmpeg
  // call.
  const std::string cover =
      fixture("probe_cover.png", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
  // Copying the video keeps the picture as a 64x48 PNG, the codec and size that
  // ZeroFrameRateDenominatorShowsZeroFps looks for.
  return fixture("probe_cover_art.mp3",
                 "-f lavfi -i sine=frequency=440:duration=1 -i " + shell_quote(cover) +
                     " -map 0:a -map 1:v -c:a libmp3lame -c:v copy -disposition:v attached_pic");
}

// 600 frames, every one a key frame: more than the list holds.
std::string key_every_frame_mp4() {
  return fixture("probe_key_every_frame.mp4",
                 "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 600 "
                 "-c:v libx264 -preset ultrafast -g 1");
}

// 16 fps in a 1/2000 time scale: every other key frame falls on half a
// millisecond (62.5, 187.5 ...).
std::string half_millisecond_mp4() {
  // Frame 1 is at 1/16 s, which is 125 ticks of 1/2000 s or 62.5 ms. The time scale holds that
  // exactly, so the rounding is left to the probe and not done in the file.
  return fixture("probe_half_millisecond.mp4",
                 "-f lavfi -i testsrc=size=64x48:rate=16:duration=2 "
                 "-c:v libx264 -preset ultrafast -g 1 -video_track_timescale 2000");
}

// A metadata-only file: libavformat opens it with no streams at all.
std::string no_streams_ffmetadata() {
  return fixture("probe_no_streams.ffmeta", "-f lavfi -i anullsrc -t 0.1 -f ffmetadata");
}

std::vector<int64_t> listed_keyframes(const std::string& text) {
  return json_integers(text, "keyframes_ms");
}

// Counts overlapping matches too, since each search resumes one character after the last match
// began: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The case holds a function and not a path, so the media file is made when its test runs and not
// while the table is being initialised.
struct ProbeFile {
  const char* name;
  std::string (*make)();
};

// Names the case in test listings.
void PrintTo(const ProbeFile& c, std::ostream* os) {
  *os << c.name;
}

// Each name becomes part of a test name, so it must be unique here and use only letters, digits
// and underscores.
const ProbeFile kFiles[] = {
    {"H264AacMp4", h264_aac_mp4},
    {"H264AacMatroska", h264_aac_mkv},
    {"H264AacMpegTs", h264_aac_ts},
    {"AudioOnly", audio_only_m4a},
    {"AudioThenVideo", audio_then_video_mp4},
    {"TwoVideos", two_videos_mkv},
    {"CoverArt", cover_art_mp3},
    {"KeyEveryFrame", key_every_frame_mp4},
    {"HalfMillisecond", half_millisecond_mp4},
    {"NoStreams", no_streams_ffmetadata},
};

class ProbeText : public testing::TestWithParam<ProbeFile> {};

TEST_P(ProbeText, MatchesFfprobeReadingByteForByte) {
  const std::string path = GetParam().make();
  const std::string text = videocut_probe(path.c_str());
  EXPECT_EQ(text, expected_probe_text(path));
  // Equal bytes alone would accept malformed JSON if the expected text had the same flaw, so the
  // syntax is checked separately.
  EXPECT_EQ(json_object_error(text), "");
}

INSTANTIATE_TEST_SUITE_P(Files, ProbeText, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<ProbeFile>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// Compared with a literal, so this case does not depend on how expected_probe_text builds its
// text.
TEST(Probe, NoStreamsGivesEmptyLists) {
  const std::string path = no_streams_ffmetadata();
  EXPECT_EQ(std::string(videocut_probe(path.c_str())),
            "{\"ok\":true,\"duration_ms\":0,\"format\":\"ffmetadata\",\"streams\":[],"
            "\"keyframes_ms\":[]}");
}

TEST(Probe, AudioOnlyHasNoPictureSizeAndNoKeyframes) {
  const std::string text = videocut_probe(audio_only_m4a().c_str());
  ASSERT_EQ(count_of(text, "\"type\":\"audio\""), 1u) << text;
  EXPECT_EQ(count_of(text, "\"width\":0,\"height\":0,"), 1u) << text;
  // The closing brace in the pattern ties the empty list to the end of the whole object.
  EXPECT_NE(text.find("\"keyframes_ms\":[]}"), std::string::npos) << text;
}

TEST(Probe, KeyframesComeFromVideoAfterAudio) {
  const std::string path = audio_then_video_mp4();
  const std::string text = videocut_probe(path.c_str());
  EXPECT_NE(text.find("[{\"index\":0,\"type\":\"audio\""), std::string::npos) << text;
  EXPECT_NE(text.find(",{\"index\":1,\"type\":\"video\""), std::string::npos) << text;
  const std::vector<int64_t> video_keys = keyframes_ms(path, "1");
  // Without this check two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(video_keys.empty());
  EXPECT_EQ(listed_keyframes(text), video_keys);
}

TEST(Probe, SecondVideoStreamContributesNoKeyframes) {
  const std::string path = two_videos_mkv();
  const std::vector<int64_t> first = keyframes_ms(path, "0");
  const std::vector<int64_t> second = keyframes_ms(path, "1");
  ASSERT_NE(first, second) << "the fixture's two streams must differ";
  EXPECT_EQ(listed_keyframes(videocut_probe(path.c_str())), first);
}

TEST(Probe, ZeroFrameRateDenominatorShowsZeroFps) {
  const std::string path = cover_art_mp3();
  const nlohmann::json streams =
      ffprobe_json("-select_streams v:0 -show_entries stream=avg_frame_rate", path)["streams"];
  ASSERT_EQ(streams.size(), 1u);
  // Confirms that the file really carries the 0/0 rate; a zero fps in the probe's text means
  // something only then.
  ASSERT_EQ(text_field(streams[0], "avg_frame_rate"), "0/0");
  const std::string text = videocut_probe(path.c_str());
  EXPECT_NE(text.find("\"type\":\"video\",\"codec\":\"png\",\"width\":64,\"height\":48,"
                      "\"fps\":0.000,"),
            std::string::npos)
      << text;
}

TEST(Probe, ListsExactlyTheFirst512Keyframes) {
  const std::string path = key_every_frame_mp4();
  std::vector<int64_t> expected = keyframes_ms(path, "v:0");
  // Makes sure the resize below cuts the list; on a shorter list it would append zeros instead.
  ASSERT_GE(expected.size(), 600u);
  expected.resize(kMaxListedKeyframes);
  EXPECT_EQ(listed_keyframes(videocut_probe(path.c_str())), expected);
}

// The first four frames are at 0, 62.5, 125 and 187.5 ms. The second tells the rounding rules
// apart: half to even would give 62, while 187.5 becomes 188 under both rules.
TEST(Probe, HalfMillisecondsRoundAwayFromZero) {
  const std::vector<int64_t> times =
      listed_keyframes(videocut_probe(half_millisecond_mp4().c_str()));
  ASSERT_GE(times.size(), 4u);
  EXPECT_EQ(std::vector<int64_t>(times.begin(), times.begin() + 4),
            (std::vector<int64_t>{0, 63, 125, 188}));
}

TEST(Probe, KeyframeTimesKeepTheStreamStart) {
  const std::string path = h264_aac_ts();
  const std::vector<int64_t> expected = keyframes_ms(path, "v:0");
  ASSERT_FALSE(expected.empty());
  // If the probe subtracted the stream's start, its first time would be 0, so only a start above 0
  // can show the difference.
  ASSERT_GT(expected.front(), 0) << "an MPEG-TS stream does not start at 0";
  const std::vector<int64_t> times = listed_keyframes(videocut_probe(path.c_str()));
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.front(), expected.front());
}

TEST(Probe, RepeatedCallsRewriteTheSameBuffer) {
  const std::string long_file = h264_aac_mp4();
  const std::string short_file = audio_only_m4a();
  const char* first = videocut_probe(long_file.c_str());
  // Copied before the next call, which overwrites the buffer that first points to.
  const std::string first_text = first;
  const char* second = videocut_probe(short_file.c_str());
  // Both sides are const char*, so this compares addresses and not text.
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(second), expected_probe_text(short_file));
  // Confirms that the second text is the shorter one, so the equality above also shows that no
  // tail of the longer text remains.
  EXPECT_LT(std::string(second).size(), first_text.size());
  // A failed probe reports its error through the same buffer.
  const char* third = videocut_probe("");
  EXPECT_EQ(third, first);
  EXPECT_EQ(std::string(third), "{\"ok\":false,\"error\":\"empty path\"}");
}
