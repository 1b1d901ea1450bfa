// SPDX-License-Identifier: LGPL-2.1-or-later
// Playlists and scripts open the files they list, so they are opened only
// when the host's path names them as such: one saved under a media file's
// name (an upload) is refused by the probe and the cut, and leaves nothing;
// one named .m3u8 or .ffconcat works as before.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A probe or a cut of a refused input ends at once.
constexpr auto kRefusalLimit = std::chrono::seconds(5);

// The case's files: <dir>/secret/secret.ts is what an upload must not reach,
// <dir>/upload/ holds the playlist or script.
struct Layout {
  std::string dir;
  std::string secret;
  std::string upload_dir;
};

std::string hls_playlist(const std::string& segment) {
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:24\n#EXT-X-MEDIA-SEQUENCE:0\n"
         "#EXTINF:24.0,\n" +
         segment + "\n#EXT-X-ENDLIST\n";
}

struct ReferenceCase {
  const char* name;
  const char* file_name;  // under upload/
  // Writes the file's text (and anything beside it) and returns the text.
  std::function<std::string(const Layout&)> text;
  bool opened;
  const char* format;  // the probe's format when opened
};

const ReferenceCase kCases[] = {
    {"hls_absolute_path_as_mp4", "upload.mp4",
     [](const Layout& l) { return hls_playlist(l.secret); }, false, nullptr},
    {"hls_parent_path_as_mp4", "upload.mp4",
     [](const Layout&) { return hls_playlist("../secret/secret.ts"); }, false, nullptr},
    {"hls_file_url_as_mkv", "upload.mkv",
     [](const Layout& l) { return hls_playlist("file://" + l.secret); }, false, nullptr},
    {"hls_master_listing_itself_as_mp4", "upload.mp4",
     [](const Layout&) {
       return std::string("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nupload.mp4\n");
     },
     false, nullptr},
    {"hls_without_extension", "upload",
     [](const Layout&) { return hls_playlist("../secret/secret.ts"); }, false, nullptr},
    {"ffconcat_naming_a_link_as_mp4", "upload.mp4",
     [](const Layout& l) {
       fs::create_symlink(l.secret, l.upload_dir + "/clip.ts");
       return std::string("ffconcat version 1.0\nfile clip.ts\n");
     },
     false, nullptr},
    {"session_description_as_mp4", "upload.mp4",
     [](const Layout&) {
       return std::string(
           "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=cut\nc=IN IP4 127.0.0.1\nt=0 0\n"
           "m=video 5004 RTP/AVP 96\na=rtpmap:96 H264/90000\n");
     },
     false, nullptr},
    {"hls_named_m3u8", "playlist.m3u8",
     [](const Layout& l) {
       fs::copy_file(l.secret, l.upload_dir + "/segment0.ts");
       return hls_playlist("segment0.ts");
     },
     true, "hls"},
    {"hls_named_in_capitals", "PLAYLIST.M3U8",
     [](const Layout& l) {
       fs::copy_file(l.secret, l.upload_dir + "/segment0.ts");
       return hls_playlist("segment0.ts");
     },
     true, "hls"},
    {"ffconcat_named_ffconcat", "joined.ffconcat",
     [](const Layout& l) {
       fs::copy_file(l.secret, l.upload_dir + "/part.ts");
       return std::string("ffconcat version 1.0\nfile part.ts\nfile part.ts\n");
     },
     true, "concat"},
};

class ReferenceInputTest : public ::testing::TestWithParam<ReferenceCase> {
 protected:
  void SetUp() override {
    layout_.dir = scratch_dir(std::string("reference_") + GetParam().name);
    layout_.upload_dir = layout_.dir + "/upload";
    fs::create_directories(layout_.dir + "/secret");
    fs::create_directories(layout_.upload_dir);
    layout_.secret = layout_.dir + "/secret/secret.ts";
    fs::copy_file(h264_aac_ts(), layout_.secret);
    input_ = layout_.upload_dir + "/" + GetParam().file_name;
    write_file(input_, GetParam().text(layout_));
    out_dir_ = layout_.dir + "/out";
    fs::create_directories(out_dir_);
  }

  Layout layout_;
  std::string input_;
  std::string out_dir_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_P(ReferenceInputTest, ProbeRefusesOrOpens) {
  const auto start = std::chrono::steady_clock::now();
  const std::string text = videocut_probe(input_.c_str());
  if (!GetParam().opened) {
    EXPECT_EQ(text.rfind("{\"ok\":false,\"error\":\"open: ", 0), 0u) << text;
    EXPECT_LT(seconds_since(start), std::chrono::duration<double>(kRefusalLimit).count());
    return;
  }
  EXPECT_NE(text.find("\"ok\":true"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\"format\":\"") + GetParam().format + "\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"keyframes_ms\":[]"), std::string::npos) << text;
}

TEST_P(ReferenceInputTest, CutRefusesAndLeavesNothingOrCuts) {
  const std::string out = out_dir_ + "/cut.mkv";
  const auto start = std::chrono::steady_clock::now();
  const int id = videocut_start(input_.c_str(), out.c_str(), 0, -1);
  ASSERT_GE(id, 0);
  SessionHolder holder(id);
  const int state = wait_for_final_state(id);
  const std::string result = videocut_result(id);
  if (!GetParam().opened) {
    EXPECT_EQ(state, VIDEOCUT_FAILED) << result;
    EXPECT_NE(result.find("\"error\":\"cannot open input\""), std::string::npos) << result;
    EXPECT_LT(seconds_since(start), std::chrono::duration<double>(kRefusalLimit).count());
    EXPECT_TRUE(fs::is_empty(out_dir_)) << "a refused input left files";
    return;
  }
  EXPECT_EQ(state, VIDEOCUT_DONE) << result;
  const std::vector<Stream> streams = read_streams(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec_type, "video");
  EXPECT_EQ(streams[1].codec_type, "audio");
}

INSTANTIATE_TEST_SUITE_P(Table, ReferenceInputTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A "file:" prefix resolves like the plain path: the playlist's own
// extension still names it.
TEST(ReferenceInputSpelling, FilePrefixedPlaylistOpens) {
  const std::string dir = scratch_dir("reference_file_prefix");
  fs::copy_file(h264_aac_ts(), dir + "/segment0.ts");
  write_file(dir + "/playlist.m3u8", hls_playlist("segment0.ts"));
  const std::string text = videocut_probe(("file:" + dir + "/playlist.m3u8").c_str());
  EXPECT_NE(text.find("\"format\":\"hls\""), std::string::npos) << text;
}

}  // namespace
