#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/media.h"
#include "videocut.h"

using namespace testing_support;

TEST(Smoke, ProbeAndCut) {
  const std::string in = h264_aac_mp4();
  const std::string probe = videocut_probe(in.c_str());
  EXPECT_NE(probe.find("\"ok\":true"), std::string::npos) << probe;
  const std::string out = scratch_dir("Smoke") + "/cut.mp4";
  const int id = videocut_start(in.c_str(), out.c_str(), 9000, 20000);
  ASSERT_GE(id, 0);
  while (videocut_status(id) < 3) usleep(1000);
  EXPECT_EQ(videocut_status(id), 3) << videocut_result(id);
  std::printf("%s\n%s\n%s\n", probe.c_str(), videocut_progress(id), videocut_result(id));
  videocut_free(id);
}
