// SPDX-License-Identifier: LGPL-2.1-or-later
// Joins: several ranges of one input cut into one output in one pass. Each
// range continues the output's time line where the last one ended; the
// output decodes without an error, holds the pictures each range holds as a
// cut of its own, keeps what a single cut keeps (tags, dispositions,
// chapters, a cover picture), and refuses ranges that are out of order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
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

const std::string kVideo20s = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=20";
const std::string kTone20s = "-f lavfi -i sine=frequency=440:duration=20";

// 20 s phone-like MP4: H.264 with B-frames, AAC, a creation time and a place.
std::string phone_mp4() {
  return fixture("join_phone.mp4",
                 kVideo20s + " " + kTone20s +
                     " -c:v libx264 -preset veryfast -g 50 -bf 3 -c:a aac -b:a 64k"
                     " -metadata creation_time=2024-05-01T10:00:00Z"
                     " -metadata location=+48.8584+002.2945/");
}

// 20 s HEVC with open groups (x265's default) in MOV, tagged hvc1.
std::string open_hevc_mov() {
  return fixture("join_open_hevc.mov",
                 kVideo20s + " " + kTone20s +
                     " -c:v libx265 -preset ultrafast"
                     " -x265-params log-level=none:keyint=50:min-keyint=50:open-gop=1:bframes=3"
                     " -tag:v hvc1 -c:a aac -b:a 64k");
}

// 20 s H.264 with open groups in Matroska.
std::string open_h264_mkv() {
  return fixture("join_open_h264.mkv",
                 kVideo20s + " " + kTone20s +
                     " -c:v libx264 -preset veryfast -bf 3"
                     " -x264-params open-gop=1:keyint=50:min-keyint=50:scenecut=0 -c:a aac");
}

// 20 s Matroska: H.264, AAC, forced SubRip cues and four chapters.
std::string chapters_subtitles_mkv() {
  const std::string chapters =
      text_fixture("join_chapters.txt",
                   ";FFMETADATA1\ntitle=Joined\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=4000\ntitle=One\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=9000\ntitle=Two\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=9000\nEND=15000\ntitle=Three\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=15000\nEND=20000\ntitle=Four\n");
  const std::string cues = text_fixture("join_cues.srt",
                                        "1\n00:00:03,000 --> 00:00:04,500\nthree\n\n"
                                        "2\n00:00:09,000 --> 00:00:10,000\nnine\n\n"
                                        "3\n00:00:16,000 --> 00:00:17,000\nsixteen\n");
  return fixture("join_chapters_subs.mkv",
                 kVideo20s + " " + kTone20s + " -i " + shell_quote(cues) + " -i " +
                     shell_quote(chapters) +
                     " -map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3 -c:v libx264"
                     " -preset veryfast -g 50 -c:a aac -c:s srt -disposition:s:0 forced");
}

// 20 s AAC with a cover picture, in M4A.
std::string cover_m4a() {
  const std::string cover =
      fixture("join_cover.png", "-f lavfi -i color=c=red:size=64x64 -frames:v 1");
  return fixture("join_cover.m4a", kTone20s + " -i " + shell_quote(cover) +
                                       " -map 0 -map 1 -c:a aac -b:a 64k -c:v copy"
                                       " -disposition:v:0 attached_pic");
}

std::string h264_aac_ts_20s() {
  return fixture("join_h264_aac.ts",
                 kVideo20s + " " + kTone20s + " -c:v libx264 -preset veryfast -g 50 -c:a aac");
}

struct JoinCase {
  const char* name;
  std::string (*input)();
  const char* extension;
  bool has_video;
};

const JoinCase kJoins[] = {
    {"phone_mp4", phone_mp4, "mp4", true},
    {"phone_into_mkv", phone_mp4, "mkv", true},
    {"open_hevc_mov", open_hevc_mov, "mov", true},
    {"open_hevc_into_mp4", open_hevc_mov, "mp4", true},
    {"open_h264_mkv", open_h264_mkv, "mkv", true},
    {"open_h264_into_ts", open_h264_mkv, "ts", true},
    {"chapters_subtitles_mkv", chapters_subtitles_mkv, "mkv", true},
    {"cover_m4a", cover_m4a, "m4a", false},
    {"ts", h264_aac_ts_20s, "ts", true},
};

void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << c.name;
}

const char* const kRanges = "[[2500,6200],[8300,12700],[15100,-1]]";

// The pictures that cuts of each range on their own hold, added up.
int64_t pictures_of_single_cuts(const std::string& in, const std::string& dir,
                                const std::string& extension) {
  const nlohmann::json ranges = nlohmann::json::parse(kRanges);
  int64_t pictures = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string out = dir + "/single_" + std::to_string(i) + "." + extension;
    const CutOutcome cut =
        run_cut_with(in, out, ranges[i][0], ranges[i][1], "{\"clock\":\"file\"}");
    EXPECT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
    pictures += decoded_frames(out, "v:0");
  }
  return pictures;
}

// Decode order strictly increasing in every stream, as muxers and players
// need it across the joints.
void expect_increasing_dts(const std::string& out) {
  for (const Stream& stream : read_streams(out)) {
    if (stream.codec_type != "video" && stream.codec_type != "audio") continue;
    int64_t last = kNoTime;
    for (const Packet& packet : read_packets(out, std::to_string(stream.index))) {
      if (packet.dts == kNoTime) continue;
      if (last != kNoTime) {
        EXPECT_GT(packet.dts, last) << "stream " << stream.index;
      }
      last = packet.dts;
    }
  }
}

class Joins : public testing::TestWithParam<JoinCase> {};

TEST_P(Joins, DecodeCleanlyAndHoldEachRangesPictures) {
  const JoinCase& c = GetParam();
  const std::string in = c.input();
  const std::string out = scratch_dir(std::string("Joins_") + c.name) + "/joined." + c.extension;
  const CutOutcome cut =
      run_cut_with(in, out, 0, -1, std::string("{\"clock\":\"file\",\"ranges\":") + kRanges + "}");
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const nlohmann::json result = nlohmann::json::parse(cut.result);
  ASSERT_EQ(result["ranges"].size(), 3u) << cut.result;
  EXPECT_EQ(run("ffmpeg -v error -i " + shell_quote(out) + " -f null - 2>&1"), "")
      << "the join decodes without an error";
  expect_increasing_dts(out);
  // Each range starts where the last one ended on the output.
  for (size_t i = 1; i < 3; ++i) {
    const int64_t gap = result["ranges"][i]["output_start_ms"].get<int64_t>() -
                        result["ranges"][i - 1]["output_end_ms"].get<int64_t>();
    EXPECT_LE(std::abs(gap), 100) << "range " << i << " in " << cut.result;
  }
  if (!c.has_video) return;
  const std::string dir = scratch_dir(std::string("Joins_") + c.name + "_single");
  // Single cuts into Matroska show every picture they write, as a join
  // shows the pictures past a range's end that pictures before it need.
  EXPECT_EQ(decoded_frames(out, "v:0"), pictures_of_single_cuts(in, dir, "mkv")) << cut.result;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Joins, testing::ValuesIn(kJoins),
                         [](const testing::TestParamInfo<JoinCase>& info) {
                           return std::string(info.param.name);
                         });

// What a single cut keeps, a join keeps: the container's tags, the
// subtitles' dispositions, and the chapters each range reaches.
TEST(JoinKeeps, TagsDispositionsAndChaptersOfEachRange) {
  const std::string dir = scratch_dir("JoinKeeps");
  const std::string phone = dir + "/phone.mp4";
  ASSERT_EQ(
      run_cut_with(phone_mp4(), phone, 0, -1, std::string("{\"ranges\":") + kRanges + "}").state,
      VIDEOCUT_DONE);
  const nlohmann::json tags = read_format(phone).value("tags", nlohmann::json::object());
  EXPECT_EQ(tags.value("creation_time", ""), "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(tags.value("location", ""), "+48.8584+002.2945/");

  const std::string mkv = dir + "/chapters.mkv";
  const CutOutcome cut = run_cut_with(chapters_subtitles_mkv(), mkv, 0, -1,
                                      std::string("{\"ranges\":") + kRanges + "}");
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const nlohmann::json subtitles = ffprobe_json("-show_streams -select_streams s", mkv)["streams"];
  ASSERT_EQ(subtitles.size(), 1u);
  EXPECT_EQ(subtitles[0]["disposition"]["forced"], 1);
  // Range 1 (from 2 s) reaches One and Two, range 2 (from 8 s) Two and
  // Three, range 3 (from 14 s) Three and Four: six chapters in order.
  std::vector<std::string> titles;
  int64_t last_end = 0;
  const nlohmann::json chapters = ffprobe_json("-show_chapters", mkv)["chapters"];
  for (const nlohmann::json& chapter : chapters) {
    titles.push_back(chapter["tags"].value("title", ""));
    const int64_t start = seconds_text_to_ms(chapter["start_time"].get<std::string>());
    EXPECT_GE(start, last_end - 1);
    last_end = seconds_text_to_ms(chapter["end_time"].get<std::string>());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"One", "Two", "Two", "Three", "Three", "Four"}));
  EXPECT_LE(last_end, duration_ms(mkv) + 40);
}

// A cover picture stays one attached picture, not a picture per range.
TEST(JoinKeeps, OneCoverPicture) {
  const std::string out = scratch_dir("JoinCover") + "/joined.m4a";
  ASSERT_EQ(
      run_cut_with(cover_m4a(), out, 0, -1, std::string("{\"ranges\":") + kRanges + "}").state,
      VIDEOCUT_DONE);
  const nlohmann::json video = ffprobe_json("-show_streams -select_streams v", out)["streams"];
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["disposition"]["attached_pic"], 1);
  EXPECT_EQ(read_packets(out, "v").size(), 1u);
}

// With "chapters":"ranges" each range is one chapter, titled as the host
// says, spanning where it lies on the output.
TEST(JoinChapters, OnePerRangeWithTheHostsTitles) {
  const std::string out = scratch_dir("JoinChaptersPerRange") + "/joined.mkv";
  const CutOutcome cut = run_cut_with(chapters_subtitles_mkv(), out, 0, -1,
                                      "{\"chapters\":\"ranges\",\"ranges\":[{\"start_ms\":2000,"
                                      "\"end_ms\":6000,\"title\":\"Intro\"},"
                                      "{\"start_ms\":10000,\"end_ms\":14000,\"title\":\"Talk\"}]}");
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const nlohmann::json chapters = ffprobe_json("-show_chapters", out)["chapters"];
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_EQ(chapters[0]["tags"]["title"], "Intro");
  EXPECT_EQ(chapters[1]["tags"]["title"], "Talk");
  const nlohmann::json ranges = nlohmann::json::parse(cut.result)["ranges"];
  EXPECT_EQ(seconds_text_to_ms(chapters[1]["start_time"].get<std::string>()),
            ranges[1]["output_start_ms"].get<int64_t>());
}

// A dry run of a join plans each range as the join then copies it.
TEST(JoinDryRun, PlansEachRangeAsTheJoinCopiesIt) {
  const std::string dir = scratch_dir("JoinDryRun");
  const std::string options = std::string("\"clock\":\"file\",\"ranges\":") + kRanges;
  const CutOutcome plan =
      run_cut_with(phone_mp4(), dir + "/plan.mp4", 0, -1, "{" + options + ",\"dry_run\":true}");
  const CutOutcome cut = run_cut_with(phone_mp4(), dir + "/made.mp4", 0, -1, "{" + options + "}");
  ASSERT_EQ(plan.state, VIDEOCUT_DONE) << plan.result;
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const nlohmann::json planned = nlohmann::json::parse(plan.result)["ranges"];
  const nlohmann::json made = nlohmann::json::parse(cut.result)["ranges"];
  ASSERT_EQ(planned.size(), made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(planned[i]["actual_start_ms"], made[i]["actual_start_ms"]) << i;
    EXPECT_EQ(planned[i]["end_ms"], made[i]["end_ms"]) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/plan.mp4"));
}

struct BadRanges {
  const char* name;
  const char* ranges;
  const char* reason_part;
};

const BadRanges kBadRanges[] = {
    {"reversed", "[[5000,2000]]", "range 1 is empty or reversed"},
    {"empty", "[[5000,5000]]", "range 1 is empty or reversed"},
    {"overlapping", "[[0,5000],[4000,8000]]", "range 2 starts before range 1 ends"},
    {"out_of_order", "[[8000,9000],[1000,2000]]", "range 2 starts before range 1 ends"},
    {"open_before_last", "[[0,-1],[4000,8000]]", "runs to the end but is not the last"},
    {"no_ranges", "[]", "\"ranges\" is a list"},
    {"negative_start", "[[-5,100]]", "not a range"},
    {"three_times", "[[0,1,2]]", "not a range"},
    {"unknown_key", "[{\"start_ms\":0,\"stop_ms\":5}]", "not a range"},
};

void PrintTo(const BadRanges& c, std::ostream* os) {
  *os << c.name;
}

class RefusedRanges : public testing::TestWithParam<BadRanges> {};

TEST_P(RefusedRanges, AreRefusedWithAReason) {
  const BadRanges& c = GetParam();
  char error[256] = {};
  const std::string options = std::string("{\"ranges\":") + c.ranges + "}";
  EXPECT_EQ(videocut_start_with(phone_mp4().c_str(), "unused.mp4", 0, -1, options.c_str(), error,
                                sizeof error),
            VIDEOCUT_START_BAD_OPTIONS);
  EXPECT_NE(std::string(error).find(c.reason_part), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Texts, RefusedRanges, testing::ValuesIn(kBadRanges),
                         [](const testing::TestParamInfo<BadRanges>& info) {
                           return std::string(info.param.name);
                         });

TEST(RefusedRanges, WithTimesOfTheirOwn) {
  char error[256] = {};
  EXPECT_EQ(videocut_start_with(phone_mp4().c_str(), "unused.mp4", 1000, -1,
                                "{\"ranges\":[[0,1000]]}", error, sizeof error),
            VIDEOCUT_START_BAD_OPTIONS);
  EXPECT_STREQ(error, "with \"ranges\", start_ms is 0 and end_ms -1");
  EXPECT_EQ(videocut_start_with(phone_mp4().c_str(), "unused.mp4", 0, -1,
                                "{\"chapters\":\"ranges\"}", error, sizeof error),
            VIDEOCUT_START_BAD_OPTIONS);
}

}  // namespace
