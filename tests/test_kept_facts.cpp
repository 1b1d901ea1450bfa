// SPDX-License-Identifier: LGPL-2.1-or-later
// A cut keeps what the input says about itself, as ffmpeg's stream copy
// keeps it: the container's and the streams' tags, dispositions, side data
// (a display matrix here), aspect ratio, frame rates, time bases, the codec
// tag where the output muxer has it for the same codec, and the chapters
// that overlap the cut, shifted and clipped to it. Each case reads our
// output and the one of `ffmpeg -ss A -to B -i IN -map 0 -map -0:d -c copy`
// (the streams a cut keeps) with ffprobe and compares them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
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

using Fields = std::map<std::string, std::string>;

const std::string kVideo8s = "-f lavfi -i testsrc=size=320x240:rate=25:duration=8";
const std::string kTone8s = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8";
const std::string kH264Aac =
    "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k";

// 8 s H.264/AAC MP4 with container tags (title, artist, comment, location,
// creation time) and stream tags, its video track turned by a display
// matrix in the track header: the phone-camera portrait case.
std::string rotated_mp4() {
  const std::string upright =
      fixture("kept_upright.mp4",
              kVideo8s + " " + kTone8s + " " + kH264Aac +
                  " -metadata title=Holiday -metadata artist=Quillfen"
                  " -metadata comment='first take' -metadata location=+48.8584+002.2945/"
                  " -metadata creation_time=2024-05-01T10:00:00Z"
                  " -metadata:s:v handler_name=Camera -metadata:s:a language=fra");
  return rotated_fixture("kept_rotated.mp4", upright);
}

// 8 s HEVC tagged hvc1 (as Apple's players want it) with a 4:3 sample
// aspect ratio, and AAC, in MOV.
std::string hvc1_mov() {
  return fixture("kept_hvc1.mov",
                 kVideo8s + " " + kTone8s +
                     " -c:v libx265 -preset ultrafast -x265-params log-level=none:keyint=25"
                     " -tag:v hvc1 -vf setsar=4/3 -pix_fmt yuv420p -c:a aac -b:a 64k");
}

// 8 s Matroska: H.264, a main and a commentary audio track with languages
// and titles, and a forced English SubRip track.
std::string tracks_mkv() {
  const std::string cues = text_fixture("kept_cues.srt",
                                        "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n"
                                        "2\n00:00:03,000 --> 00:00:06,000\nLong line\n\n"
                                        "3\n00:00:06,500 --> 00:00:07,500\nBye\n");
  return fixture("kept_tracks.mkv",
                 kVideo8s + " " + kTone8s +
                     " -f lavfi -i sine=frequency=660:sample_rate=48000:duration=8 -i " +
                     shell_quote(cues) + " -map 0 -map 1 -map 2 -map 3 " + kH264Aac +
                     " -c:s srt -metadata:s:a:0 language=eng -metadata:s:a:0 title=Main"
                     " -metadata:s:a:1 language=deu -metadata:s:a:1 title=Kommentar"
                     " -disposition:a:0 default -disposition:a:1 comment"
                     " -metadata:s:s:0 language=eng -disposition:s:0 forced");
}

// 8 s H.264/AAC with a title and three chapters: 0-3 s, 3-6.5 s, 6.5-8 s.
std::string with_chapters(const std::string& extension) {
  const std::string chapters = text_fixture("kept_chapters.txt",
                                            ";FFMETADATA1\ntitle=Film\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\n"
                                            "title=Opening\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=6500\n"
                                            "title=Middle\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=6500\nEND=8000\n"
                                            "title=End\n");
  return fixture("kept_chapters." + extension,
                 kVideo8s + " " + kTone8s + " -i " + shell_quote(chapters) +
                     " -map 0 -map 1 -map_metadata 2 -map_chapters 2 " + kH264Aac);
}
std::string chapters_mkv() {
  return with_chapters("mkv");
}
std::string chapters_mp4() {
  return with_chapters("mp4");
}

// 8 s AAC in M4A with a PNG cover marked as an attached picture.
std::string cover_m4a() {
  const std::string cover =
      fixture("kept_cover.png", "-f lavfi -i testsrc=size=160x120:rate=1 -frames:v 1");
  return fixture("kept_cover.m4a", kTone8s + " -i " + shell_quote(cover) +
                                       " -map 0 -map 1 -c:a aac -b:a 64k -c:v png"
                                       " -disposition:v attached_pic -metadata title=Song"
                                       " -metadata artist=Band");
}

struct FactsCase {
  const char* name;
  std::string (*input)();
  const char* extension;
};

const FactsCase kFactsCases[] = {
    {"rotated_mp4", rotated_mp4, "mp4"},
    {"rotated_mp4_to_mov", rotated_mp4, "mov"},
    {"rotated_mp4_to_matroska", rotated_mp4, "mkv"},
    {"hvc1_mov", hvc1_mov, "mov"},
    {"hvc1_mov_to_mp4", hvc1_mov, "mp4"},
    {"hvc1_mov_to_matroska", hvc1_mov, "mkv"},
    {"tracks_matroska", tracks_mkv, "mkv"},
    {"chapters_matroska", chapters_mkv, "mkv"},
    {"chapters_matroska_to_mp4", chapters_mkv, "mp4"},
    {"chapters_mp4", chapters_mp4, "mp4"},
    {"chapters_mp4_to_matroska", chapters_mp4, "mkv"},
    {"cover_m4a", cover_m4a, "m4a"},
    {"cover_m4a_to_matroska", cover_m4a, "mkv"},
};

void PrintTo(const FactsCase& c, std::ostream* os) {
  *os << c.name;
}

// ffprobe's reading of the facts a cut keeps, flattened to one
// "section.path.key" per value ("streams.0.tags.language",
// "format.tags.title", "chapters.1.end_time"), every value as text.
Fields flat_fields(const std::string& path) {
  const nlohmann::json reading = ffprobe_json(
      "-show_entries format=start_time:format_tags"
      ":stream=index,codec_type,codec_tag_string,sample_aspect_ratio,avg_frame_rate,"
      "r_frame_rate,time_base:stream_tags:stream_disposition:stream_side_data_list"
      ":chapter=start_time,end_time:chapter_tags",
      path);
  Fields fields;
  const nlohmann::json flat = reading.flatten();
  for (const auto& [pointer, value] : flat.items()) {
    std::string key = pointer.substr(1);
    std::replace(key.begin(), key.end(), '/', '.');
    fields[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return fields;
}

// The fields under a prefix, keyed by the rest of their name.
Fields under(const Fields& fields, const std::string& prefix) {
  Fields found;
  for (const auto& [key, value] : fields) {
    if (key.compare(0, prefix.size(), prefix) == 0) found[key.substr(prefix.size())] = value;
  }
  return found;
}

// The video, audio and subtitle streams in order, each without the fields
// that a muxer writes for itself (Matroska's per-stream duration) or that
// a cut keeps beyond ffmpeg (creation time, checked on its own).
std::vector<Fields> copied_streams(const Fields& fields) {
  std::vector<Fields> streams;
  for (int i = 0;; ++i) {
    Fields stream = under(fields, "streams." + std::to_string(i) + ".");
    if (stream.empty()) break;
    const std::string type = stream["codec_type"];
    if (type != "video" && type != "audio" && type != "subtitle") continue;
    stream.erase("index");
    stream.erase("tags.DURATION");
    stream.erase("tags.creation_time");
    streams.push_back(stream);
  }
  return streams;
}

int64_t seconds_ms(const std::string& seconds) {
  return std::llround(std::stod(seconds) * 1000.0);
}

struct Chapter {
  int64_t start_ms, end_ms;
  std::string title;
};

std::vector<Chapter> chapters(const Fields& fields) {
  std::vector<Chapter> list;
  for (int i = 0;; ++i) {
    Fields chapter = under(fields, "chapters." + std::to_string(i) + ".");
    if (chapter.empty()) break;
    list.push_back({seconds_ms(chapter["start_time"]), seconds_ms(chapter["end_time"]),
                    chapter["tags.title"]});
  }
  return list;
}

// The input's chapters that overlap [start_ms, end_ms), on the cut's time
// line: from 0, the first one from the cut's start, the last one ending at
// the cut's end.
std::vector<Chapter> expected_chapters(const std::vector<Chapter>& input, int64_t start_ms,
                                       int64_t end_ms) {
  std::vector<Chapter> list;
  for (const Chapter& c : input) {
    if (c.end_ms <= start_ms || c.start_ms >= end_ms) continue;
    list.push_back({std::max(c.start_ms, start_ms) - start_ms,
                    std::min(c.end_ms, end_ms) - start_ms, c.title});
  }
  return list;
}

// Where the cut starts: the first listed key frame of the moving picture at
// or after 2 s (so that ffmpeg's shift, the asked start, is ours too), or
// 2 s when the only picture is a still.
int64_t start_on_keyframe(const std::string& in, const Fields& in_fields) {
  for (int i = 0;; ++i) {
    Fields stream = under(in_fields, "streams." + std::to_string(i) + ".");
    if (stream.empty()) return 2000;
    if (stream["codec_type"] != "video" || stream["disposition.attached_pic"] == "1") continue;
    for (int64_t time : keyframes_ms(in, std::to_string(i))) {
      if (time >= 2000) return time;
    }
    return 2000;
  }
}

class KeptFacts : public testing::TestWithParam<FactsCase> {};

TEST_P(KeptFacts, AsFfmpegStreamCopyKeepsThem) {
  const FactsCase& c = GetParam();
  const std::string in = c.input();
  const std::string dir = scratch_dir(std::string("KeptFacts_") + c.name);
  const std::string ours = dir + "/cut." + c.extension;
  const std::string theirs = dir + "/ffmpeg." + c.extension;
  const Fields in_fields = flat_fields(in);
  const int64_t start_ms = start_on_keyframe(in, in_fields);
  const int64_t end_ms = start_ms + 3000;

  const CutOutcome cut = run_cut(in, ours, start_ms, end_ms);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const int64_t input_start_ms = seconds_ms(in_fields.at("format.start_time"));
  int status = 0;
  const std::string errors =
      run("ffmpeg -nostdin -y -v error -ss " + std::to_string((start_ms - input_start_ms) / 1e3) +
              " -to " + std::to_string((end_ms - input_start_ms) / 1e3) + " -i " + shell_quote(in) +
              " -map 0 -map -0:d -c copy " + shell_quote(theirs) + " 2>&1",
          &status);
  ASSERT_EQ(status, 0) << errors;

  const Fields our_fields = flat_fields(ours);
  const Fields their_fields = flat_fields(theirs);
  const std::vector<Fields> our_streams = copied_streams(our_fields);
  const std::vector<Fields> their_streams = copied_streams(their_fields);
  ASSERT_EQ(our_streams.size(), their_streams.size());
  for (size_t i = 0; i < our_streams.size(); ++i) {
    EXPECT_EQ(our_streams[i], their_streams[i]) << "stream " << i;
  }

  // The container's tags, and its creation time, which ffmpeg drops but a
  // cut keeps: it says when the footage was recorded.
  Fields our_tags = under(our_fields, "format.tags.");
  const Fields in_tags = under(in_fields, "format.tags.");
  const auto recorded = in_tags.find("creation_time");
  if (recorded != in_tags.end()) {
    EXPECT_EQ(our_tags["creation_time"], recorded->second);
  }
  our_tags.erase("creation_time");
  EXPECT_EQ(our_tags, under(their_fields, "format.tags."));

  // The chapters: ffmpeg places them as a cut does, but keeps the ones
  // after the cut's end and lets the last one in the cut run on.
  const std::vector<Chapter> our_chapters = chapters(our_fields);
  const std::vector<Chapter> their_chapters = chapters(their_fields);
  const std::vector<Chapter> expected = expected_chapters(chapters(in_fields), start_ms, end_ms);
  ASSERT_EQ(our_chapters.size(), expected.size());
  ASSERT_GE(their_chapters.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(our_chapters[i].title, expected[i].title) << "chapter " << i;
    EXPECT_NEAR(our_chapters[i].start_ms, expected[i].start_ms, 1) << "chapter " << i;
    EXPECT_NEAR(our_chapters[i].end_ms, expected[i].end_ms, 1) << "chapter " << i;
    EXPECT_EQ(their_chapters[i].title, expected[i].title) << "chapter " << i;
    EXPECT_NEAR(their_chapters[i].start_ms, expected[i].start_ms, 1) << "chapter " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, KeptFacts, testing::ValuesIn(kFactsCases),
                         [](const testing::TestParamInfo<FactsCase>& info) {
                           return std::string(info.param.name);
                         });

// What the fixtures were made to carry reaches the output; the comparison
// with ffmpeg above would not see a fact that both lose.
TEST(KeptFactsFixtures, CarryWhatTheTableCompares) {
  const std::string dir = scratch_dir("KeptFactsFixtures");
  const auto cut_of = [&](const std::string& in, const std::string& name) {
    const std::string out = dir + "/" + name;
    const CutOutcome cut = run_cut(in, out, 2000, 5000);
    EXPECT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
    return flat_fields(out);
  };
  Fields rotated = cut_of(rotated_mp4(), "rotated.mp4");
  EXPECT_EQ(rotated["streams.0.side_data_list.0.rotation"], "-90");
  EXPECT_EQ(rotated["format.tags.title"], "Holiday");
  EXPECT_EQ(rotated["format.tags.location"], "+48.8584+002.2945/");
  EXPECT_EQ(rotated["streams.1.tags.language"], "fra");

  Fields hevc = cut_of(hvc1_mov(), "hevc.mp4");
  EXPECT_EQ(hevc["streams.0.codec_tag_string"], "hvc1");
  EXPECT_EQ(hevc["streams.0.sample_aspect_ratio"], "4:3");

  Fields tracks = cut_of(tracks_mkv(), "tracks.mkv");
  EXPECT_EQ(tracks["streams.2.tags.title"], "Kommentar");
  EXPECT_EQ(tracks["streams.2.disposition.comment"], "1");
  EXPECT_EQ(tracks["streams.3.disposition.forced"], "1");

  Fields cover = cut_of(cover_m4a(), "cover.m4a");
  EXPECT_EQ(cover["streams.1.disposition.attached_pic"], "1");
  EXPECT_EQ(cover["format.tags.artist"], "Band");
}

}  // namespace
