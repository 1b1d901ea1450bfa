// The probe's key-frame scan skips every stream but the scanned one. These
// tests check that its key-frame list is exactly what a reading of all
// streams gives: ffprobe's packet listing, converted to milliseconds.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/run.h"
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

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, separator)) fields.push_back(field);
  return fields;
}

struct TimeBase {
  int64_t num = 0;
  int64_t den = 1;
};

// pts * num / den seconds in milliseconds, halves rounded away from zero.
int64_t to_milliseconds(int64_t pts, TimeBase base) {
  const __int128 scaled = static_cast<__int128>(pts < 0 ? -pts : pts) * base.num * 1000;
  const __int128 rounded = (scaled + base.den / 2) / base.den;
  return static_cast<int64_t>(pts < 0 ? -rounded : rounded);
}

struct VideoStream {
  int index = -1;
  TimeBase time_base;
};

VideoStream first_video_stream(const std::string& path) {
  std::istringstream lines(
      ffprobe("-show_entries stream=index,codec_type,time_base -of csv=p=0", path));
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = split(line, ',');
    if (fields.size() < 3 || fields[1] != "video") continue;
    const std::vector<std::string> base = split(fields[2], '/');
    if (base.size() != 2) continue;
    return {std::stoi(fields[0]), {std::stoll(base[0]), std::stoll(base[1])}};
  }
  return {};
}

// The first video stream's key-packet times, read with every stream of the
// file demuxed.
std::string keyframes_read_in_full(const std::string& path) {
  const VideoStream video = first_video_stream(path);
  if (video.index < 0) return "no video stream";
  std::istringstream lines(
      ffprobe("-show_entries packet=stream_index,pts,flags -of csv=p=0", path));
  std::string list;
  std::string line;
  int listed = 0;
  while (std::getline(lines, line) && listed < 512) {
    const std::vector<std::string> fields = split(line, ',');
    if (fields.size() < 3 || std::stoi(fields[0]) != video.index) continue;
    if (fields[1] == "N/A" || fields[2].empty() || fields[2][0] != 'K') continue;
    if (listed++ > 0) list += ",";
    list += std::to_string(to_milliseconds(std::stoll(fields[1]), video.time_base));
  }
  return list;
}

std::string keyframes_of_probe(const std::string& text) {
  const std::string key = "\"keyframes_ms\":[";
  const size_t begin = text.find(key);
  if (begin == std::string::npos) return "no key-frame list in " + text;
  const size_t first = begin + key.size();
  const size_t end = text.find(']', first);
  return text.substr(first, end - first);
}

class ProbeDiscard : public testing::TestWithParam<DiscardCase> {};

TEST_P(ProbeDiscard, KeyframeListMatchesReadingOfAllStreams) {
  const std::string path = fixture(GetParam().file, GetParam().arguments);
  const std::string text = videocut_probe(path.c_str());
  ASSERT_EQ(text.rfind("{\"ok\":true", 0), 0u) << text;
  const std::string expected = keyframes_read_in_full(path);
  // Six key frames at least, so the list is more than its first entry.
  ASSERT_GE(split(expected, ',').size(), 6u) << expected;
  EXPECT_EQ(keyframes_of_probe(text), expected);
}

INSTANTIATE_TEST_SUITE_P(Containers, ProbeDiscard, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DiscardCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
