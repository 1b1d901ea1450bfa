// SPDX-License-Identifier: LGPL-2.1-or-later
// The road of one cut, end to end: probe the input, cut a range of it and
// print the three texts a host reads.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

TEST(Smoke, ProbeAndCut) {
  const std::string in = h264_aac_mp4();
  const std::string probe = videocut_probe(in.c_str());
  EXPECT_NE(probe.find("\"ok\":true"), std::string::npos) << probe;
  const std::string out = scratch_dir("Smoke") + "/cut.mp4";
  SessionHolder session(videocut_start(in.c_str(), out.c_str(), 9000, 20000));
  ASSERT_GE(session.id(), 0);
  EXPECT_EQ(wait_for_final_state(session.id()), VIDEOCUT_DONE) << videocut_result(session.id());
  std::printf("%s\n%s\n%s\n", probe.c_str(), videocut_progress(session.id()),
              videocut_result(session.id()));
}
