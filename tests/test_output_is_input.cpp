// SPDX-License-Identifier: LGPL-2.1-or-later
// A cut whose output is its own input (the same path, a symbolic link or a
// hard link to it, a "file:" prefix on either side, a relative spelling of
// an absolute path) would truncate the file it reads; it fails instead and
// leaves the input and its directory as they were.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace fs = std::filesystem;

namespace {

enum class OutputName {
  kSamePath,
  kSymbolicLink,
  kHardLink,
  kRelativePath,
  kFilePrefixOnOutput,
  kFilePrefixOnInput,
  kFilePrefixOnBoth,
  kRelativeToWorkingDirectory,
};

struct SameFileCase {
  const char* name;
  OutputName output;
};

void PrintTo(const SameFileCase& c, std::ostream* os) {
  *os << c.name;
}

const SameFileCase kSameFileCases[] = {
    {"same_path", OutputName::kSamePath},
    {"symbolic_link", OutputName::kSymbolicLink},
    {"hard_link", OutputName::kHardLink},
    {"other_spelling", OutputName::kRelativePath},
    {"file_prefix_on_output", OutputName::kFilePrefixOnOutput},
    {"file_prefix_on_input", OutputName::kFilePrefixOnInput},
    {"file_prefix_on_both", OutputName::kFilePrefixOnBoth},
    {"relative_to_working_directory", OutputName::kRelativeToWorkingDirectory},
};

class SameFile : public testing::TestWithParam<SameFileCase> {};

std::string md5_of(const std::string& path) {
  return run("md5sum < " + shell_quote(path));
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string() + (entry.is_symlink() ? "@" : ""));
  }
  return names;
}

// The output named in another way that reaches the input's inode.
std::string output_path(const std::string& dir, const std::string& in, OutputName output) {
  switch (output) {
    case OutputName::kSamePath:
      return in;
    case OutputName::kSymbolicLink:
      fs::create_symlink(in, dir + "/link.mkv");
      return dir + "/link.mkv";
    case OutputName::kHardLink:
      fs::create_hard_link(in, dir + "/hard.mkv");
      return dir + "/hard.mkv";
    case OutputName::kRelativePath:
      fs::create_directory(dir + "/sub");
      return dir + "/sub/../in.mkv";
    case OutputName::kFilePrefixOnOutput:
    case OutputName::kFilePrefixOnBoth:
      return "file:" + in;
    case OutputName::kFilePrefixOnInput:
      return in;
    case OutputName::kRelativeToWorkingDirectory:
      fs::current_path(dir);
      return "in.mkv";
  }
  return in;
}

// The input as the cut is given it.
std::string input_path(const std::string& in, OutputName output) {
  const bool prefixed =
      output == OutputName::kFilePrefixOnInput || output == OutputName::kFilePrefixOnBoth;
  return prefixed ? "file:" + in : in;
}

// The path the file protocol opens for a spelling.
std::string on_disk(const std::string& path) {
  return path.rfind("file:", 0) == 0 ? path.substr(5) : path;
}

TEST_P(SameFile, FailsAndLeavesTheInputAlone) {
  const std::string dir = scratch_dir(std::string("SameFile_") + GetParam().name);
  const std::string in = dir + "/in.mkv";
  fs::copy_file(h264_aac_mkv(), in);
  const fs::path working_directory = fs::current_path();
  const std::string out = output_path(dir, in, GetParam().output);
  const std::string checksum = md5_of(in);
  const uintmax_t size = fs::file_size(in);
  const std::set<std::string> before = listing(dir);

  const CutOutcome cut = run_cut(input_path(in, GetParam().output), out, 9000, 20000);
  EXPECT_EQ(cut.state, VIDEOCUT_FAILED) << cut.result;
  EXPECT_NE(cut.result.find("\"error\":\"output is the input\""), std::string::npos) << cut.result;
  EXPECT_EQ(md5_of(in), checksum);
  EXPECT_EQ(fs::file_size(in), size);
  EXPECT_EQ(listing(dir), before) << "a file was created or deleted";
  EXPECT_TRUE(fs::equivalent(on_disk(out), in));
  fs::current_path(working_directory);
}

INSTANTIATE_TEST_SUITE_P(Outputs, SameFile, testing::ValuesIn(kSameFileCases),
                         [](const testing::TestParamInfo<SameFileCase>& info) {
                           return std::string(info.param.name);
                         });

// A copy of the input is another file: the cut replaces it as usual.
TEST(SameFileContrast, CopyOfTheInputIsReplaced) {
  const std::string dir = scratch_dir("SameFileContrast");
  const std::string in = dir + "/in.mkv";
  const std::string out = dir + "/copy.mkv";
  fs::copy_file(h264_aac_mkv(), in);
  fs::copy_file(in, out);
  const CutOutcome cut = run_cut(in, out, 9000, 20000);
  EXPECT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  EXPECT_LT(fs::file_size(out), fs::file_size(in));
}

}  // namespace
