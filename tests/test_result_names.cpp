// SPDX-License-Identifier: LGPL-2.1-or-later
// A result text stays valid JSON whatever bytes the output's name holds:
// Python's strict JSON reader takes it, and its surrogateescape encoding
// gives back the very bytes of the name.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

struct NameCase {
  const char* name;
  std::string bytes;  // the output file's name, before ".mkv"
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

const NameCase kNames[] = {
    {"LoneFF", "out\xff"},
    {"LeadThenParenthesis", "out\xc3\x28"},
    {"LoneContinuation", "\x80out"},
    {"Overlong", "out\xc0\xaf"},
    {"EncodedSurrogate", "out\xed\xa0\x80"},
    {"TruncatedSequence", "out\xe2\x82"},
    {"Latin1Name", "caf\xe9"},
    {"Utf8Name", "caf\xc3\xa9 \xf0\x9f\x8e\xac"},
    {"QuotesAndBackslashes", "a \"quoted\" \\name"},
};

std::string hex_of(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

// The out_path of a result text as Python's json module reads it, turned
// back into bytes the way Python turns a file name into bytes; in hex, or
// "" when the text is not JSON.
std::string out_path_read_back(const std::string& result_text, const std::string& dir) {
  const std::string file = dir + "/result.json";
  write_file(file, result_text);
  return run(shell_quote(VIDEOCUT_TEST_PYTHON3) +
             " -X utf8 -c 'import json, os, sys\n"
             "print(os.fsencode(json.load(open(sys.argv[1], encoding=\"utf-8\"))"
             "[\"out_path\"]).hex(), end=\"\")' " +
             shell_quote(file) + " 2>/dev/null");
}

class ResultName : public testing::TestWithParam<NameCase> {};

TEST_P(ResultName, ResultIsJsonThatGivesTheNameBack) {
  const NameCase& c = GetParam();
  const std::string dir = scratch_dir(std::string("ResultName_") + c.name);
  const std::string out = dir + "/" + c.bytes + ".mkv";
  const CutOutcome cut = run_cut(h264_aac_mkv(), out, 2000, 4000);
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_EQ(out_path_read_back(cut.result, dir), hex_of(out)) << cut.result;
}

INSTANTIATE_TEST_SUITE_P(Table, ResultName, testing::ValuesIn(kNames),
                         [](const testing::TestParamInfo<NameCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
