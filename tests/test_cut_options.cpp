// SPDX-License-Identifier: LGPL-2.1-or-later
// videocut_start_with: options texts refused with a reason and without
// using a slot; the empty options make exactly videocut_start's cut; the
// file's clock; the choice of streams, read back with ffprobe; and the
// reason behind a failure.

#include <gtest/gtest.h>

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

// One options text that the start call itself must turn down. The text is a std::string because
// the too_long row builds its value at run time, and only a part of the reason is compared, so the
// rest of the wording may change freely.
struct RefusedCase {
  const char* name;
  std::string options;
  const char* reason_part;  // a part of the error text
};

// The rows go from text that does not parse, through unknown keys and wrong value types, to
// malformed specifiers. In too_long the clock value alone fills VIDEOCUT_MAX_OPTIONS_LENGTH and
// the JSON around it adds 12 characters. That value is also no valid clock, so expecting "longer
// than" requires the length to be reported ahead of the value.
const RefusedCase kRefused[] = {
    {"not_json", "{clock:file}", "not JSON"},
    {"not_an_object", "[\"clock\"]", "not a JSON object"},
    {"unknown_key", "{\"clok\":\"file\"}", "unknown option \"clok\""},
    {"clock_value", "{\"clock\":\"wall\"}", "\"clock\" is \"input\" or \"file\""},
    {"clock_type", "{\"clock\":1}", "\"clock\""},
    {"dry_run_type", "{\"dry_run\":\"yes\"}", "\"dry_run\" is true or false"},
    {"streams_word", "{\"streams\":\"some\"}", "\"streams\""},
    {"streams_empty", "{\"streams\":[]}", "\"streams\""},
    {"specifier_letter", "{\"streams\":[\"x\"]}", "not a stream specifier: \"x\""},
    {"specifier_index", "{\"streams\":[\"a:b\"]}", "not a stream specifier"},
    {"specifier_number", "{\"streams\":[1]}", "not a stream specifier: 1"},
    {"specifier_tag", "{\"streams\":[\"m:\"]}", "not a stream specifier"},
    {"too_long", "{\"clock\":\"" + std::string(VIDEOCUT_MAX_OPTIONS_LENGTH, 'x') + "\"}",
     "longer than"},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedOptions : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptions, FailTheCallWithAReasonAndUseNoSlot) {
  const RefusedCase& c = GetParam();
  const std::string out = scratch_dir(std::string("RefusedOptions_") + c.name) + "/out.mp4";
  // The filler shows up in the failure message if the call returns without writing a reason, and
  // it contains none of the expected parts.
  char error[256] = "unchanged";
  const int id = videocut_start_with(h264_aac_mp4().c_str(), out.c_str(), 0, 1000,
                                     c.options.c_str(), error, sizeof error);
  EXPECT_EQ(id, VIDEOCUT_START_BAD_OPTIONS);
  EXPECT_NE(std::string(error).find(c.reason_part), std::string::npos) << error;
  // Every slot has to read -1, so a session still held by an earlier test in the same process
  // would fail this check too.
  for (int slot = 0; slot < VIDEOCUT_SLOT_COUNT; ++slot) EXPECT_EQ(videocut_status(slot), -1);
  EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Texts, RefusedOptions, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                           // The row name becomes part of the test name, so it must be unique in
                           // its table and made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(StartWith, RefusedArgumentsSayWhyAndTheTextFitsItsBuffer) {
  char error[16] = {};
  EXPECT_EQ(videocut_start_with("", "out.mp4", 0, -1, nullptr, error, sizeof error),
            VIDEOCUT_START_BAD_ARGUMENTS);
  // The 16-byte buffer holds 15 characters and the terminating zero. The first 15 characters are
  // "bad arguments: " with its trailing space, so the words after it are cut off and play no part
  // in the comparison.
  EXPECT_EQ(std::string(error), std::string("bad arguments: an empty").substr(0, 15));
  // The end equals the start, which leaves an empty range. The options are valid here, so the
  // refusal comes from the times.
  EXPECT_EQ(videocut_start_with("in.mp4", "out.mp4", 5, 5, "{}", nullptr, 0),
            VIDEOCUT_START_BAD_ARGUMENTS)
      << "no error buffer is needed";
  // The same paths with an acceptable range, so the unknown key is what gets refused.
  EXPECT_EQ(videocut_start_with("in.mp4", "out.mp4", 0, -1, "{\"x\":1}", nullptr, 0),
            VIDEOCUT_START_BAD_OPTIONS);
}

// The result text without the keys only sessions with options add.
std::string plain_result(const std::string& result) {
  // Text that is not JSON makes parse throw, which fails the calling test.
  nlohmann::json object = nlohmann::json::parse(result);
  for (const char* key :
       {"clock", "input_start_ms", "dry_run", "streams", "left_out", "elapsed_ms", "out_path"}) {
    // Erasing a key that is absent does nothing, so the same function serves results with and
    // without the added keys.
    object.erase(key);
  }
  // nlohmann::json keeps object keys sorted, so two dumps compare equal whatever order the keys
  // were reported in.
  return object.dump();
}

// No options, or the defaults spelt out, make videocut_start's cut byte for
// byte, and its result.
TEST(StartWith, EmptyOptionsAreVideocutStart) {
  const std::string in = h264_aac_mkv();
  const std::string dir = scratch_dir("StartWithEmptyOptions");
  const CutOutcome reference = run_cut(in, dir + "/reference.mp4", 9000, 15000);
  ASSERT_EQ(reference.state, VIDEOCUT_DONE) << reference.result;
  const std::string options[] = {"", "{}", " { } ",
                                 "{\"clock\":\"input\",\"dry_run\":false,\"streams\":\"default\"}"};
  int n = 0;
  for (const std::string& text : options) {
    SCOPED_TRACE("options " + text);
    const std::string out = dir + "/with_" + std::to_string(n++) + ".mp4";
    const CutOutcome cut = run_cut_with(in, out, 9000, 15000, text);
    ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
    // Comparing inside EXPECT_TRUE keeps googletest from printing two whole media files when they
    // differ.
    EXPECT_TRUE(file_text(out) == file_text(dir + "/reference.mp4")) << "the bytes differ";
    EXPECT_EQ(plain_result(cut.result), plain_result(reference.result));
  }
}

// A recording whose clock starts late: ffmpeg's MPEG-TS clock starts at
// 1.4 s, moved 1:02:07.8 on.
std::string late_clock_ts() {
  // The offset of 3727.8 s is 1:02:07.8, so with the muxer's own 1.4 s the file starts at about
  // 3729.2 s.
  return fixture("late_clock.ts", h264_aac_inputs(20) + " " + h264_aac_codecs() +
                                      " -output_ts_offset 3727.8 -f mpegts");
}

// On the file's clock the times count from the file's start: the same cut as
// on the input's clock moved by the start, reported on the file's clock.
TEST(StartWith, FileClockCountsFromTheFilesStart) {
  const std::string in = late_clock_ts();
  const std::string dir = scratch_dir("StartWithFileClock");
  const int64_t start_ms = file_start_ms(in);
  // Guards the fixture: if the offset had not been applied, the two clocks would nearly agree and
  // the comparisons below would prove little.
  ASSERT_GT(start_ms, 3727800);
  // Both requests name the same stretch of the recording. With a start of 3729200, for example,
  // 5000 to 9000 on the file's clock is 3734200 to 3738200 on the input's.
  const CutOutcome on_input =
      run_cut_with(in, dir + "/input.mp4", start_ms + 5000, start_ms + 9000, "{}");
  const CutOutcome on_file =
      run_cut_with(in, dir + "/file.mp4", 5000, 9000, "{\"clock\":\"file\"}");
  ASSERT_EQ(on_input.state, VIDEOCUT_DONE) << on_input.result;
  ASSERT_EQ(on_file.state, VIDEOCUT_DONE) << on_file.result;
  EXPECT_TRUE(file_text(dir + "/input.mp4") == file_text(dir + "/file.mp4")) << "the bytes differ";
  EXPECT_EQ(json_integer(on_file.result, "input_start_ms"), start_ms) << on_file.result;
  EXPECT_EQ(json_integer(on_file.result, "requested_start_ms"), 5000);
  EXPECT_EQ(json_integer(on_file.result, "actual_start_ms"),
            *json_integer(on_input.result, "actual_start_ms") - start_ms);
  EXPECT_EQ(json_integer(on_file.result, "end_ms"), 9000);
  // The cut begins at a key frame at or before the requested time, so the reported start may be
  // earlier than 5000.
  EXPECT_LE(json_integer(on_file.result, "actual_start_ms"), 5000);
  // The cut begins between 0 and 5000 on the file's clock and ends at 9000, so its length lies
  // between 4000 and 9000. A value left on the input's clock would be above 3727800.
  const int64_t processed = *json_integer(on_file.progress, "processed_ms");
  EXPECT_GE(processed, 4000) << on_file.progress;
  EXPECT_LE(processed, 9000) << on_file.progress;
}

// Matroska with video, two tagged audio tracks (the second a French
// commentary), forced SubRip cues and a font attachment.
std::string many_streams_mkv() {
  const std::string font = text_fixture("options_font.ttf", "not really a font\n");
  const std::string cues = text_fixture("options_cues.srt",
                                        "1\n00:00:00,500 --> 00:00:05,000\nhello\n\n"
                                        "2\n00:00:07,000 --> 00:00:08,000\nagain\n");
  // The map order fixes the input indexes the tables rely on: 0 video, 1 and 2 audio, 3 subtitles,
  // 4 the attachment. -t 10 ends the otherwise endless lavfi sources, and -g 25 at 25 frames per
  // second gives a key frame at least every second. The first cue overlaps the 2000 to 6000 ms
  // cut, the second lies after it. Matroska needs the mimetype to accept an attachment.
  return fixture("options_many_streams.mkv",
                 "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=f=440 "
                 "-f lavfi -i sine=f=660 -i " +
                     shell_quote(cues) + " -attach " + shell_quote(font) +
                     " -t 10 -map 0:v -map 1:a -map 2:a -map 3:s -c:v libx264 -preset ultrafast "
                     "-g 25 -c:a aac -c:s srt -metadata:s:a:0 language=eng "
                     "-metadata:s:a:1 language=fre -metadata:s:a:1 title=Commentary "
                     "-disposition:a:1 comment -disposition:s:0 forced "
                     "-metadata:s:t:0 mimetype=application/x-truetype-font");
}

// A choice of streams that must succeed. left_out holds input indexes of chosen streams the
// container did not take; streams that were simply not chosen are not listed, as the audio row
// shows with its empty list.
struct StreamsCase {
  const char* name;
  const char* streams;  // the option's value, as JSON
  const char* extension;
  std::vector<std::string> expected;  // type:codec[:language] of each output stream
  std::vector<int> left_out;
};

// "default" and "all" differ here by the attachment. In all_into_mp4 the subtitles (3) and the
// font (4) are chosen but left out. Specifiers set the output order, a trailing "?" lets one match
// nothing, and a leading "-" takes streams away again, so "a" with "-a:0" leaves the second audio
// track.
const StreamsCase kStreamsCases[] = {
    {"default",
     "\"default\"",
     "mkv",
     {"video:h264", "audio:aac:eng", "audio:aac:fre", "subtitle:subrip"},
     {}},
    {"all",
     "\"all\"",
     "mkv",
     {"video:h264", "audio:aac:eng", "audio:aac:fre", "subtitle:subrip", "attachment:ttf"},
     {}},
    {"all_into_mp4", "\"all\"", "mp4", {"video:h264", "audio:aac:eng", "audio:aac:fre"}, {3, 4}},
    {"audio", "[\"a\"]", "mkv", {"audio:aac:eng", "audio:aac:fre"}, {}},
    {"video_and_second_audio", "[\"v\",\"a:1\"]", "mkv", {"video:h264", "audio:aac:fre"}, {}},
    {"specifier_order", "[\"a:1\",\"v\"]", "mkv", {"audio:aac:fre", "video:h264"}, {}},
    {"by_language", "[\"v\",\"m:language:fre\"]", "mkv", {"video:h264", "audio:aac:fre"}, {}},
    {"by_index", "[\"0\",\"3\"]", "mkv", {"video:h264", "subtitle:subrip"}, {}},
    {"optional", "[\"v\",\"d?\",\"s?\"]", "mkv", {"video:h264", "subtitle:subrip"}, {}},
    {"removed", "[\"v\",\"a\",\"-a:0\"]", "mkv", {"video:h264", "audio:aac:fre"}, {}},
    {"attachment", "[\"v\",\"t\"]", "mkv", {"video:h264", "attachment:ttf"}, {}},
};

void PrintTo(const StreamsCase& c, std::ostream* os) {
  *os << c.name;
}

// Describes each output stream in the form the table uses, in the file's own order, so comparing
// the vectors checks order as well as content.
std::vector<std::string> output_streams(const std::string& path) {
  std::vector<std::string> streams;
  const nlohmann::json reading = ffprobe_json("-show_streams", path);
  for (const nlohmann::json& stream : reading.value("streams", nlohmann::json::array())) {
    std::string entry = text_field(stream, "codec_type") + ":" + text_field(stream, "codec_name");
    const nlohmann::json tags = stream.value("tags", nlohmann::json::object());
    const std::string language = tags.value("language", "");
    // "und" means an undetermined language and counts as no tag, so one expected entry such as
    // "video:h264" fits containers that write it and those that do not.
    if (!language.empty() && language != "und") entry += ":" + language;
    streams.push_back(entry);
  }
  return streams;
}

class StreamChoices : public testing::TestWithParam<StreamsCase> {};

TEST_P(StreamChoices, GiveTheOutputStreamsAsked) {
  const StreamsCase& c = GetParam();
  const std::string out =
      scratch_dir(std::string("StreamChoices_") + c.name) + "/out." + c.extension;
  // The row's value is pasted in as it stands, so it must already be valid JSON, with its quotes
  // and brackets.
  const CutOutcome cut = run_cut_with(many_streams_mkv(), out, 2000, 6000,
                                      std::string("{\"streams\":") + c.streams + "}");
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(output_streams(out), c.expected);
  // A result without this key fails the test, because a JSON null does not convert to a vector.
  EXPECT_EQ(nlohmann::json::parse(cut.result)["left_out"].get<std::vector<int>>(), c.left_out);
  // The report has one entry for each stream written, not for each one chosen: all_into_mp4
  // chooses five and expects three.
  EXPECT_EQ(nlohmann::json::parse(cut.result)["streams"].size(), c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Choices, StreamChoices, testing::ValuesIn(kStreamsCases),
                         [](const testing::TestParamInfo<StreamsCase>& info) {
                           return std::string(info.param.name);
                         });

// A choice whose text is well formed but which cannot be met by this input. A null reason means
// the row does not check one.
struct FailedCase {
  const char* name;
  const char* streams;
  const char* error;
  const char* reason;
};

// Indexes count from 0, so with two audio tracks a:2 is the first that does not exist. Plain "d"
// fails where "d?" is accepted in the table above. The only_removals row shows that a removal on
// its own does not start from the default choice.
const FailedCase kFailedCases[] = {
    {"no_such_audio", "[\"a:2\"]", VIDEOCUT_ERROR_NO_STREAM_MATCH, "a:2"},
    {"no_data", "[\"v\",\"d\"]", VIDEOCUT_ERROR_NO_STREAM_MATCH, "d"},
    {"no_language", "[\"m:language:deu\"]", VIDEOCUT_ERROR_NO_STREAM_MATCH, "m:language:deu"},
    {"nothing_left", "[\"v\",\"-v\"]", VIDEOCUT_ERROR_NO_STREAMS, nullptr},
    {"only_removals", "[\"-a\"]", VIDEOCUT_ERROR_NO_STREAMS, nullptr},
};

void PrintTo(const FailedCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedStreamChoices : public testing::TestWithParam<FailedCase> {};

TEST_P(FailedStreamChoices, FailWithTheirTextAndWriteNothing) {
  const FailedCase& c = GetParam();
  const std::string out = scratch_dir(std::string("FailedStreamChoices_") + c.name) + "/out.mkv";
  const CutOutcome cut = run_cut_with(many_streams_mkv(), out, 2000, 6000,
                                      std::string("{\"streams\":") + c.streams + "}");
  // The call accepts these texts and the session fails, unlike the rows of kRefused, which get no
  // session.
  ASSERT_EQ(cut.state, VIDEOCUT_FAILED) << cut.result;
  const nlohmann::json result = nlohmann::json::parse(cut.result);
  EXPECT_EQ(result["error"], c.error);
  if (c.reason != nullptr) {
    EXPECT_EQ(result["reason"], c.reason);
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Choices, FailedStreamChoices, testing::ValuesIn(kFailedCases),
                         [](const testing::TestParamInfo<FailedCase>& info) {
                           return std::string(info.param.name);
                         });

// A failure keeps its fixed text and adds the system's words; a session
// started without options keeps the result it always had.
TEST(StartWith, FailuresCarryTheSystemsReason) {
  const std::string dir = scratch_dir("StartWithReason");
  const CutOutcome no_directory =
      run_cut_with(h264_aac_mp4(), dir + "/missing/out.mp4", 0, 1000, "{}");
  // Comparing the whole text also fixes the key order and shows that a failed session adds the
  // reason but no clock or streams keys.
  EXPECT_EQ(no_directory.result,
            "{\"state\":5,\"ok\":false,\"error\":\"cannot open output file\","
            "\"reason\":\"No such file or directory\"}");
  const CutOutcome no_input = run_cut_with(dir + "/nothere.mp4", dir + "/out.mp4", 0, 1000, "{}");
  EXPECT_EQ(no_input.result,
            "{\"state\":5,\"ok\":false,\"error\":\"cannot open input\","
            "\"reason\":\"No such file or directory\"}");
  // The same missing input without options: passing even "{}" is what adds the reason.
  const CutOutcome plain = run_cut(dir + "/nothere.mp4", dir + "/out.mp4", 0, 1000);
  EXPECT_EQ(plain.result, "{\"state\":5,\"ok\":false,\"error\":\"cannot open input\"}");
}

}  // namespace
