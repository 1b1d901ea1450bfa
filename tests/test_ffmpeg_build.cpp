// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a library with its own FFmpeg answers differently from one linking
// the system's: the bundled copy has no outside libraries (no TLS, so no
// https, tls or sftp; no XML, so no DASH manifests) and writes no log. Plain
// network protocols are in both.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/media.h"
#include "support/run.h"
#include "videocut.h"

using namespace testing_support;

namespace {

#if VIDEOCUT_FFMPEG_BUNDLED
constexpr bool kBundled = true;
#else
constexpr bool kBundled = false;
#endif

// Nothing listens on port 1, so a TCP connection is refused at once.
constexpr const char* kRefused = "{\"ok\":false,\"error\":\"open: Connection refused\"}";
constexpr const char* kNoProtocol = "{\"ok\":false,\"error\":\"open: Protocol not found\"}";
// A protocol that reaches what a playlist lists is refused before it opens.
constexpr const char* kNotPermitted = "{\"ok\":false,\"error\":\"open: Operation not permitted\"}";

struct UrlCase {
  const char* name;
  const char* url;
  const char* system_text;
  const char* bundled_text;
};

class ProbeUrl : public testing::TestWithParam<UrlCase> {};

// 4 s H.264/AAC as a DASH manifest with its segments beside it.
std::string dash_manifest() {
  return fixture("dash/manifest.mpd", h264_aac_inputs(4) + " " + h264_aac_codecs() + " -f dash");
}

// The first 3000 bytes of an MP4 whose index comes at its end: libavformat
// logs that it found no index, then fails.
std::string truncated_mp4() {
  const std::string whole =
      fixture("build_whole.mp4", h264_aac_inputs(4) + " " + h264_aac_codecs());
  const std::string path = scratch_dir("FfmpegBuild_Log") + "/truncated.mp4";
  std::ifstream in(whole, std::ios::binary);
  std::string bytes(3000, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::ofstream(path, std::ios::binary).write(bytes.data(), in.gcount());
  return path;
}

// What the process writes to its standard error while probing path.
std::string stderr_while_probing(const std::string& path, std::string* probe_text) {
  const std::string capture = scratch_dir("FfmpegBuild_Capture") + "/stderr.txt";
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(file, STDERR_FILENO);
  close(file);
  *probe_text = videocut_probe(path.c_str());
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(capture, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_P(ProbeUrl, AnswersAsItsFfmpegCan) {
  const UrlCase& c = GetParam();
  EXPECT_EQ(std::string(videocut_probe(c.url)), kBundled ? c.bundled_text : c.system_text);
}

INSTANTIATE_TEST_SUITE_P(
    FfmpegBuild, ProbeUrl,
    testing::Values(UrlCase{"http", "http://127.0.0.1:1/clip.mp4", kRefused, kRefused},
                    UrlCase{"tcp", "tcp://127.0.0.1:1", kRefused, kRefused},
                    UrlCase{"hls", "hls+http://127.0.0.1:1/list.m3u8", kNotPermitted,
                            kNotPermitted},
                    UrlCase{"https", "https://127.0.0.1:1/clip.mp4", kRefused, kNoProtocol},
                    UrlCase{"tls", "tls://127.0.0.1:1", kRefused, kNoProtocol},
                    UrlCase{"sftp", "sftp://127.0.0.1:1/clip.mp4",
                            "{\"ok\":false,\"error\":\"open: Input/output error\"}", kNoProtocol}),
    [](const testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(FfmpegBuild, DashManifestOpensOnlyWithSystemFfmpeg) {
  const std::string text = videocut_probe(dash_manifest().c_str());
  if (kBundled) {
    EXPECT_EQ(text, "{\"ok\":false,\"error\":\"open: Invalid data found when processing input\"}");
  } else {
    EXPECT_EQ(text.rfind("{\"ok\":true,\"duration_ms\":4000,\"format\":\"dash\",", 0), 0u) << text;
  }
}

TEST(FfmpegBuild, BundledFfmpegWritesNoLog) {
  std::string text;
  const std::string log = stderr_while_probing(truncated_mp4(), &text);
  EXPECT_EQ(text, "{\"ok\":false,\"error\":\"open: Invalid data found when processing input\"}");
  if (kBundled) {
    EXPECT_EQ(log, "");
  } else {
    // The system's FFmpeg logs at the level the host set; this host set none.
    EXPECT_NE(log.find("moov atom not found"), std::string::npos) << log;
  }
}
