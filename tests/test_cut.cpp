// SPDX-License-Identifier: LGPL-2.1-or-later
// The cut itself, read back with ffprobe: where it starts, the timestamps of
// every output stream, which streams are kept, and the container the output's
// name selects. Where it ends: test_cut_end.cpp.

#include <gtest/gtest.h>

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

// A subtitle file with three cues, the first before any cut of these tests.
std::string cues_srt() {
  return text_fixture("cues.srt",
                      "1\n00:00:01,000 --> 00:00:02,000\none\n\n"
                      "2\n00:00:10,000 --> 00:00:11,000\nten\n\n"
                      "3\n00:00:15,000 --> 00:00:16,500\nfifteen\n");
}

// 24 s MOV: H.264 video, a timecode data track, AAC audio and timed text, in
// that order.
std::string video_data_audio_text_mov() {
  const std::string with_timecode =
      fixture("h264_aac_text_timecode.mov", h264_aac_inputs(24) + " -i " + shell_quote(cues_srt()) +
                                                " -map 0 -map 1 -map 2 " + h264_aac_codecs() +
                                                " -c:s mov_text -timecode 01:00:00:00");
  return fixture("h264_data_aac_text.mov", "-i " + shell_quote(with_timecode) +
                                               " -map 0:v -map 0:d -map 0:a -map 0:s -c copy");
}

// 24 s Matroska: H.264, AAC, SubRip cues and a font attachment.
std::string video_audio_srt_font_mkv() {
  const std::string font = text_fixture("font.ttf", "not really a font\n");
  return fixture("h264_aac_srt_font.mkv",
                 h264_aac_inputs(24) + " -i " + shell_quote(cues_srt()) + " -map 0 -map 1 -map 2 " +
                     h264_aac_codecs() + " -c:s srt -attach " + shell_quote(font) +
                     " -metadata:s:t mimetype=application/x-truetype-font");
}

}  // namespace

// 9000 to 20000 ms of a file with a key frame every 2 s starts at the key
// frame at 8000 and holds the pictures from 8000 up to, not including, 20000.
TEST(Cut, RangeStartsAtKeyFrameBeforeStart) {
  const std::string in = h264_aac_mp4();
  const std::string out = scratch_dir("CutRange") + "/cut.mp4";
  const CutOutcome cut = run_cut(in, out, 9000, 20000);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(json_integer(cut.result, "actual_start_ms"), 8000);

  expect_streams_start_with_video(out);
  const std::vector<StreamTimes> times = stream_times(out);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].codec_type, "video");
  EXPECT_EQ(times[1].codec_type, "audio");
  // 25 fps from 8000 to 19960 ms: 300 pictures, the last at 11960 ms.
  EXPECT_EQ(times[0].packets, 300);
  EXPECT_EQ(times[0].max_pts_ms, 11960);
  // The audio runs alongside, up to the end.
  EXPECT_GE(times[1].max_pts_ms, 11900);
  EXPECT_LT(times[1].max_pts_ms, 12100);

  EXPECT_EQ(json_integer(cut.result, "packets_written"), packet_count(out));
  EXPECT_EQ(json_integer(cut.result, "out_size_bytes"), size_on_disk(out));
}

struct StreamCase {
  const char* name;
  std::string (*input)();
  const char* out_name;
  std::vector<std::string> kept;  // "type:codec" of each output stream, in order
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamChoice : public testing::TestWithParam<StreamCase> {};

// Data and attachment streams get no output stream; video, audio and subtitle
// streams keep their input order.
TEST_P(StreamChoice, DropsDataAndAttachments) {
  const StreamCase& c = GetParam();
  const std::string in = c.input();
  const std::string out = scratch_dir(std::string("StreamChoice_") + c.name) + "/" + c.out_name;
  const CutOutcome cut = run_cut(in, out, 9000, 20000);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  std::vector<std::string> streams;
  for (const Stream& s : read_streams(out)) streams.push_back(s.codec_type + ":" + s.codec_name);
  EXPECT_EQ(streams, c.kept);
  // Dropped streams' packets are neither written nor counted.
  EXPECT_EQ(json_integer(cut.result, "packets_written"), packet_count(out));
  expect_video_range(in, out, 9000, 20000);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamChoice,
    testing::Values(StreamCase{"TimecodeBetweenVideoAndAudio",
                               video_data_audio_text_mov,
                               "cut.mov",
                               {"video:h264", "audio:aac", "subtitle:mov_text"}},
                    StreamCase{"FontAttachment",
                               video_audio_srt_font_mkv,
                               "cut.mkv",
                               {"video:h264", "audio:aac", "subtitle:subrip"}}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

struct ContainerCase {
  const char* name;
  std::string (*input)();
  const char* out_name;
  const char* format_name;  // ffprobe's name of the output's container
};

void PrintTo(const ContainerCase& c, std::ostream* os) {
  *os << c.name;
}

class Containers : public testing::TestWithParam<ContainerCase> {};

// The output's extension picks its container, whatever the input's is.
TEST_P(Containers, ExtensionSelectsContainer) {
  const ContainerCase& c = GetParam();
  const std::string in = c.input();
  const std::string out = scratch_dir(std::string("Containers_") + c.name) + "/" + c.out_name;
  const CutOutcome cut = run_cut(in, out, 9000, 20000);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(text_field(read_format(out), "format_name"), c.format_name);
  expect_streams_start_with_video(out);
  expect_video_range(in, out, 9000, 20000);
  EXPECT_EQ(json_integer(cut.result, "actual_start_ms"),
            expected_video(in, 9000, 20000).keyframe_ms);
  EXPECT_EQ(json_integer(cut.result, "packets_written"), packet_count(out));
  EXPECT_EQ(json_integer(cut.result, "out_size_bytes"), size_on_disk(out));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Containers,
    testing::Values(ContainerCase{"Mp4ToMatroska", h264_aac_mp4, "cut.mkv", "matroska,webm"},
                    ContainerCase{"MatroskaToMp4", h264_aac_mkv, "cut.mp4",
                                  "mov,mp4,m4a,3gp,3g2,mj2"},
                    ContainerCase{"MpegTsToMp4", h264_aac_ts, "cut.mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
                    ContainerCase{"MpegTsToMatroska", h264_aac_ts, "cut.mkv", "matroska,webm"},
                    ContainerCase{"Mp4ToMov", h264_aac_mp4, "cut.mov", "mov,mp4,m4a,3gp,3g2,mj2"}),
    [](const testing::TestParamInfo<ContainerCase>& info) { return std::string(info.param.name); });

// MP4 and MOV share ffprobe's format name; the brand tells them apart.
TEST(ContainersBrand, Mp4AndMovDiffer) {
  const std::string in = h264_aac_mkv();
  const std::string dir = scratch_dir("ContainersBrand");
  for (const char* name : {"cut.mp4", "cut.mov"}) {
    const CutOutcome cut = run_cut(in, dir + "/" + name, 9000, 12000);
    ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  }
  auto brand = [](const std::string& path) {
    return text_field(read_format(path).value("tags", nlohmann::json::object()), "major_brand");
  };
  EXPECT_EQ(brand(dir + "/cut.mp4"), "isom");
  EXPECT_EQ(brand(dir + "/cut.mov"), "qt  ");
}
