// SPDX-License-Identifier: LGPL-2.1-or-later
// Exact starts in a real browser: headless Chromium plays each cut in a
// <video> element, served over HTTP from 127.0.0.1 (tests/browser/play.cjs,
// driven by playwright-core). Every cut must play to its end without a media
// error, from its first picture at time 0, with as many pictures presented
// (requestVideoFrameCallback) as ffprobe decodes, and last as long as ffprobe
// says. The WebM cut is also read by Chromium's own WebM parser, through
// Media Source Extensions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// Presented pictures may differ from the file's by this share.
constexpr double kPictureTolerance = 0.02;
// Chromium's duration and its time at the end may differ from ffprobe's by
// the rounding of a millisecond.
constexpr double kDurationToleranceSeconds = 0.0015;
// The first picture's media time.
constexpr double kFirstPictureToleranceSeconds = 0.0005;

const char* const kVp9Type = R"(video/webm; codecs="vp9,opus")";

// 6 s H.264 High with B-frames, a key frame every 2 s, and AAC, in MP4.
std::string h264_aac_6s_mp4() {
  return fixture("players_h264_aac_6s.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                 " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6"
                 " -c:v libx264 -profile:v high -bf 3 -g 50 -keyint_min 50 -sc_threshold 0"
                 " -pix_fmt yuv420p -c:a aac");
}

// 6 s VP9, a key frame every 2 s, and Opus, in WebM.
std::string vp9_opus_6s_webm() {
  return fixture("players_vp9_opus_6s.webm",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                 " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6"
                 " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 50 -keyint_min 50"
                 " -c:a libopus");
}

// The first executable of that name on PATH; "" when there is none.
std::string on_path(const std::string& name) {
  return run("command -v " + name + " 2>/dev/null | tr -d '\\n'");
}

// The browser: VIDEOCUT_CHROMIUM when set, else chromium on PATH.
std::string chromium() {
  const char* setting = std::getenv("VIDEOCUT_CHROMIUM");
  return setting != nullptr && *setting != '\0' ? setting : on_path("chromium");
}

// What the browser check needs: Chromium, node, and playwright-core as
// scripts/setup.sh installs it; why it cannot run, or "".
std::string missing_player_tools() {
  if (chromium().empty()) return "no chromium on PATH (Debian package chromium)";
  if (on_path("node").empty()) return "no node on PATH (Debian package nodejs)";
  if (!std::filesystem::exists(std::string(VIDEOCUT_BROWSER_MODULES) + "/playwright-core")) {
    return std::string("no playwright-core in ") + VIDEOCUT_BROWSER_MODULES +
           " (scripts/setup.sh installs it)";
  }
  return "";
}

// Plays one file and returns what the page saw: {"how", "error",
// "duration", "currentTime", "first", "last", ...}, or {"failed": text}.
// A preloaded library (a sanitizer lane's) stays out of node and Chromium,
// which are not built for it.
nlohmann::json play_in_chromium(const std::string& path, const char* mse_type) {
  nlohmann::json row = {{"file", path}};
  if (mse_type != nullptr) row["mse"] = mse_type;
  int status = 0;
  const std::string command =
      "env -u LD_PRELOAD timeout 120 node " + shell_quote(VIDEOCUT_BROWSER_PLAYER) + " " +
      shell_quote(VIDEOCUT_BROWSER_MODULES) + " " + shell_quote(chromium()) + " " +
      shell_quote(nlohmann::json::array({row}).dump()) + " 2>&1";
  const std::string text = run(command, &status);
  // The report is the last line; warnings may come before it.
  const size_t line_end = text.find_last_not_of('\n');
  const size_t line_start =
      line_end == std::string::npos ? 0 : text.find_last_of('\n', line_end) + 1;
  const nlohmann::json reading = nlohmann::json::parse(
      text.substr(line_start, line_end == std::string::npos ? 0 : line_end - line_start + 1),
      nullptr, false);
  if (status != 0 || reading.is_discarded() || reading["results"].size() != 1) {
    return {{"failed", "exit " + std::to_string(status) + ": " + text}};
  }
  return reading["results"][0];
}

// The pictures of the input's first video stream from first_ms up to end_ms
// (the file's clock), as the ffmpeg tool's trim filter keeps them.
int64_t input_pictures(const std::string& in, int64_t first_ms, int64_t end_ms) {
  char trim[64];
  std::snprintf(trim, sizeof trim, "trim=start=%.3f:end=%.3f", first_ms / 1000.0, end_ms / 1000.0);
  const std::string text = run("ffmpeg -v error -i " + shell_quote(in) + " -map 0:v:0 -vf " + trim +
                               " -f framecrc - 2>/dev/null | grep -vc '^#'");
  return std::strtoll(text.c_str(), nullptr, 10);
}

double format_duration_seconds(const std::string& path) {
  return std::stod(text_field(read_format(path), "duration"));
}

struct PlayerCase {
  const char* name;
  std::string (*input)();
  const char* extension;
  const char* options;
  int64_t first_ms;      // the first picture's time in the input
  const char* mse_type;  // appended through Media Source Extensions as this type
};

std::ostream& operator<<(std::ostream& out, const PlayerCase& c) {
  return out << c.name;
}

// Each cut is 2.52-5 s of the file's clock: mid-group, so exact starts hide
// or encode the 13 pictures after the key frame at 2 s, where key-frame
// starts begin.
const PlayerCase kCases[] = {
    {"h264_mp4_hidden", h264_aac_6s_mp4, "mp4",
     R"({"clock":"file","start":"exact","exact":"hide"})", 2520, nullptr},
    {"h264_mp4_encoded", h264_aac_6s_mp4, "mp4",
     R"({"clock":"file","start":"exact","exact":"encode"})", 2520, nullptr},
    {"h264_mp4_keyframe", h264_aac_6s_mp4, "mp4", R"({"clock":"file","start":"keyframe"})", 2000,
     nullptr},
    {"vp9_webm_encoded", vp9_opus_6s_webm, "webm",
     R"({"clock":"file","start":"exact","exact":"encode"})", 2520, nullptr},
    {"vp9_webm_encoded_mse", vp9_opus_6s_webm, "webm",
     R"({"clock":"file","start":"exact","exact":"encode"})", 2520, kVp9Type},
    {"vp9_webm_keyframe", vp9_opus_6s_webm, "webm", R"({"clock":"file","start":"keyframe"})", 2000,
     nullptr},
};

constexpr int64_t kStartMs = 2520;
constexpr int64_t kEndMs = 5000;

class ExactPlayersTest : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(ExactPlayersTest, ChromiumPlaysEveryPictureFromTimeZeroToTheEnd) {
  const PlayerCase& c = GetParam();
  const std::string missing = missing_player_tools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string out =
      scratch_dir(std::string("ExactPlayers_") + c.name) + "/out." + c.extension;
  const CutOutcome cut = run_cut_with(c.input(), out, kStartMs, kEndMs, c.options);
  const nlohmann::json result = nlohmann::json::parse(cut.result, nullptr, false);
  // An FFmpeg without the head's encoder (the bundled LGPL build) refuses.
  if (cut.state == VIDEOCUT_FAILED && !result.is_discarded() &&
      result.value("error", "") == VIDEOCUT_ERROR_NO_ENCODER) {
    GTEST_SKIP() << cut.result;
  }
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const int64_t pictures = decoded_frames(out, "v:0");
  const double duration = format_duration_seconds(out);
  // Every picture of the range is in the file, as FFmpeg decodes it.
  ASSERT_EQ(pictures, input_pictures(c.input(), c.first_ms, kEndMs));

  const nlohmann::json seen = play_in_chromium(out, c.mse_type);
  ASSERT_FALSE(seen.contains("failed")) << seen["failed"].get<std::string>();
  const std::string report = seen.dump();
  EXPECT_EQ(seen.value("how", ""), "ended") << report;
  EXPECT_TRUE(seen["error"].is_null()) << report;
  ASSERT_TRUE(seen["first"].is_object()) << "no picture presented: " << report;
  EXPECT_EQ(seen["first"]["presentedFrames"], 1) << report;
  EXPECT_NEAR(seen["first"]["mediaTime"].get<double>(), 0.0, kFirstPictureToleranceSeconds)
      << report;
  const int64_t presented = seen["last"]["presentedFrames"].get<int64_t>();
  EXPECT_LE(std::abs(static_cast<double>(presented - pictures)),
            kPictureTolerance * static_cast<double>(pictures))
      << presented << " presented of " << pictures << ": " << report;
  EXPECT_NEAR(seen["duration"].get<double>(), duration, kDurationToleranceSeconds) << report;
  EXPECT_NEAR(seen["currentTime"].get<double>(), seen["duration"].get<double>(),
              kDurationToleranceSeconds)
      << report;
  std::printf("%s: presented %lld of %lld pictures, %.4f s of %.4f s\n", c.name,
              static_cast<long long>(presented), static_cast<long long>(pictures),
              seen["duration"].get<double>(), duration);
}

INSTANTIATE_TEST_SUITE_P(Table, ExactPlayersTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
