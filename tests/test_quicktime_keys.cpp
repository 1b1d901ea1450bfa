// SPDX-License-Identifier: LGPL-2.1-or-later
// QuickTime metadata kept as keys (the mdta form: com.apple.quicktime.make,
// model, location.ISO6709, creationdate) reach MOV and MP4 outputs as they
// do with ffmpeg's -movflags use_metadata_tags, beside the ordinary tags,
// and the output keeps its own file type.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

struct Key {
  const char* name;
  const char* value;
};

const Key kKeys[] = {
    {"com.apple.quicktime.make", "Apple"},
    {"com.apple.quicktime.model", "iPhone 12"},
    {"com.apple.quicktime.location.ISO6709", "+48.8584+002.2945+035.000/"},
    {"com.apple.quicktime.creationdate", "2024-05-01T10:00:00+0200"},
};

// 6 s H.264 MOV with the keys and a title.
std::string quicktime_keys_mov() {
  std::string arguments = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 6 -c:v libx264";
  for (const Key& key : kKeys) {
    arguments += std::string(" -metadata ") + key.name + "=" + shell_quote(key.value);
  }
  return fixture("quicktime_keys_6s.mov",
                 arguments + " -metadata title=Tour -movflags use_metadata_tags");
}

struct OutputCase {
  const char* name;
  const char* file;
  const char* brand;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

const OutputCase kOutputs[] = {{"Mov", "cut.mov", "qt  "}, {"Mp4", "cut.mp4", "isom"}};

class QuickTimeKeys : public testing::TestWithParam<OutputCase> {};

TEST_P(QuickTimeKeys, AreKept) {
  const OutputCase& c = GetParam();
  const std::string in = quicktime_keys_mov();
  const std::string out = scratch_dir(std::string("QuickTimeKeys_") + c.name) + "/" + c.file;
  const CutOutcome cut = run_cut(in, out, 2000, 4000);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const nlohmann::json tags = read_format(out).value("tags", nlohmann::json::object());
  for (const Key& key : kKeys) EXPECT_EQ(text_field(tags, key.name), key.value) << key.name;
  EXPECT_EQ(text_field(tags, "title"), "Tour");
  EXPECT_EQ(text_field(tags, "major_brand"), c.brand);
}

INSTANTIATE_TEST_SUITE_P(Outputs, QuickTimeKeys, testing::ValuesIn(kOutputs),
                         [](const testing::TestParamInfo<OutputCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
