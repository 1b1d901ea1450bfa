// SPDX-License-Identifier: LGPL-2.1-or-later
// The decode times of an encoded HEVC head of one or two pictures. libx265
// dates the pictures before its B-frame delay from a span it measures only
// once delay + 1 pictures have arrived, so a shorter head would take its
// decode times from whatever the heap held. The heap is filled with a
// pattern here (glibc's M_PERTURB), so that such a time shows every run.

#include <gtest/gtest.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/sanitizers.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

// The byte every freed and new heap block is filled with: any value showed
// the fault; this one gives decode times far past the pictures'.
constexpr int kHeapPattern = 254;

struct ShortHeadCase {
  const char* name;
  int64_t start_ms;  // the key frame at 4000 ms ends the head
  const char* extension;
  int64_t head_pictures;
};

std::ostream& operator<<(std::ostream& out, const ShortHeadCase& c) {
  return out << c.name;
}

const ShortHeadCase kCases[] = {
    {"one_picture_to_ts", 3960, "ts", 1},
    {"two_pictures_to_ts", 3920, "ts", 2},
    {"one_picture_to_mp4", 3960, "mp4", 1},
    {"two_pictures_to_mp4", 3920, "mp4", 2},
};

// The pictures the ffmpeg tool decodes from start_ms on.
int64_t pictures_from(const std::string& path, int64_t start_ms) {
  const std::string text = run("ffmpeg -v error -i " + shell_quote(path) +
                               " -map 0:v:0 -vf trim=start=" + std::to_string(start_ms / 1000.0) +
                               " -f framemd5 - 2>/dev/null | grep -vc '^#'");
  return std::stoll(text);
}

class HeadDecodeTimesTest : public ::testing::TestWithParam<ShortHeadCase> {};

TEST_P(HeadDecodeTimesTest, FollowThePicturesWhateverTheHeapHeld) {
  const ShortHeadCase& c = GetParam();
  if (kSkipsHevcEncoding) GTEST_SKIP() << "libx265 leaks and races under the sanitizers";
  ASSERT_EQ(mallopt(M_PERTURB, kHeapPattern), 1);
  const std::string in = hevc_main10_hvc1_mp4();
  const std::string out =
      scratch_dir(std::string("HeadDecodeTimes_") + c.name) + "/out." + c.extension;
  const CutOutcome outcome =
      run_cut_with(in, out, c.start_ms, -1, R"({"clock":"file","start":"exact","exact":"encode"})");
  mallopt(M_PERTURB, 0);
  const nlohmann::json result = nlohmann::json::parse(outcome.result, nullptr, false);
  if (outcome.state == VIDEOCUT_FAILED && result.value("error", "") == VIDEOCUT_ERROR_NO_ENCODER) {
    GTEST_SKIP() << outcome.result;
  }
  ASSERT_EQ(outcome.state, VIDEOCUT_DONE) << outcome.result;
  ASSERT_EQ(result.value("encoded_pictures", int64_t{-1}), c.head_pictures) << result.dump();

  const std::vector<Packet> packets = read_packets(out, "v:0");
  ASSERT_FALSE(packets.empty());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_LE(packets[i].dts, packets[i].pts) << "packet " << i;
  }
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
  }
  EXPECT_EQ(pictures_from(out, 0), pictures_from(in, c.start_ms));
  EXPECT_EQ(run("ffmpeg -v error -xerror -i " + shell_quote(out) + " -f null - 2>&1"), "");
}

INSTANTIATE_TEST_SUITE_P(Table, HeadDecodeTimesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
