// SPDX-License-Identifier: LGPL-2.1-or-later
// Inputs whose container states more than they hold (a truncated or partly
// downloaded file, a Matroska whose stated duration is short of its
// packets): the result's end_ms says where the cut really ended, never
// before its actual start, and a range past where the input really ends
// fails with its own text instead of leaving a file without packets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/expected.h"
#include "support/ffprobe.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/run.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// 24 s H.264/AAC with the index in front (moov first), as players stream it.
std::string faststart_mp4() {
  return fixture("h264_aac_24s_faststart.mp4",
                 h264_aac_inputs(24) + " " + h264_aac_codecs() + " -movflags +faststart");
}

// The first half of the file's bytes, as a download stopped half-way leaves
// it: the container still states the whole duration.
std::string first_half(const std::string& whole, const std::string& dir) {
  const std::string path = dir + "/half" + fs::path(whole).extension().string();
  const std::string bytes = file_text(whole);
  write_file(path, bytes.substr(0, bytes.size() / 2));
  return path;
}

std::string half_mp4(const std::string& dir) {
  return first_half(faststart_mp4(), dir);
}
std::string half_mkv(const std::string& dir) {
  return first_half(h264_aac_mkv(), dir);
}

// The Matroska fixture with its stated duration (the Segment's Duration, a
// float of milliseconds) lowered to 5 s, short of its 24 s of packets.
std::string short_duration_mkv(const std::string& dir) {
  std::string bytes = file_text(h264_aac_mkv());
  const std::string duration_element("\x44\x89\x88", 3);
  const size_t at = bytes.find(duration_element);
  if (at == std::string::npos) return "";
  const double stated_ms = 5000.0;
  uint64_t bits = 0;
  std::memcpy(&bits, &stated_ms, sizeof bits);
  for (int i = 0; i < 8; ++i) {
    bytes[at + duration_element.size() + i] = static_cast<char>(bits >> (56 - 8 * i));
  }
  const std::string path = dir + "/short_duration.mkv";
  write_file(path, bytes);
  return path;
}

constexpr int64_t kNoEnd = -1;
// The row's end is where the input's packets end.
constexpr int64_t kPacketsEnd = -2;

struct TruncatedCase {
  const char* name;
  std::string (*input)(const std::string& dir);
  int64_t start_ms;
  int64_t end_ms;
  int64_t reported_end_ms;  // kPacketsEnd, or the end_ms the result reports
  bool fails;               // with VIDEOCUT_ERROR_NO_PACKETS
};

void PrintTo(const TruncatedCase& c, std::ostream* os) {
  *os << c.name;
}

const TruncatedCase kCases[] = {
    {"Mp4ToTheEnd", half_mp4, 0, kNoEnd, kPacketsEnd, false},
    {"Mp4ToTheStatedEnd", half_mp4, 0, 24000, kPacketsEnd, false},
    {"Mp4WithinWhatItHolds", half_mp4, 2000, 8000, 8000, false},
    {"Mp4PastWhatItHolds", half_mp4, 20000, kNoEnd, 0, true},
    {"Mp4PastWhatItHoldsBounded", half_mp4, 16000, 22000, 0, true},
    {"MkvToTheEnd", half_mkv, 0, kNoEnd, kPacketsEnd, false},
    {"MkvToTheStatedEnd", half_mkv, 0, 24000, kPacketsEnd, false},
    {"MkvWithinWhatItHolds", half_mkv, 2000, 8000, 8000, false},
    // The stated end (5 s) lies before the start and its key frame.
    {"ShortStatedDurationToTheEnd", short_duration_mkv, 8000, kNoEnd, kPacketsEnd, false},
    // An end past the stated end copies to the end, where the packets end.
    {"ShortStatedDurationPastStatedEnd", short_duration_mkv, 8000, 12000, kPacketsEnd, false},
};

class TruncatedInput : public testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedInput, ReportsWhereTheCutReallyEnded) {
  const TruncatedCase& c = GetParam();
  const std::string dir = scratch_dir(std::string("TruncatedInput_") + c.name);
  const std::string in = c.input(dir);
  ASSERT_FALSE(in.empty());
  const std::string out = dir + "/cut.mkv";
  const CutOutcome cut = run_cut(in, out, c.start_ms, c.end_ms);
  if (c.fails) {
    EXPECT_EQ(cut.state, VIDEOCUT_FAILED);
    EXPECT_EQ(cut.result, std::string("{\"state\":5,\"ok\":false,\"error\":\"") +
                              VIDEOCUT_ERROR_NO_PACKETS + "\"}");
    EXPECT_FALSE(fs::exists(out)) << "a cut without packets left its file";
    return;
  }
  ASSERT_EQ(cut.state, VIDEOCUT_DONE) << cut.result;
  const int64_t reported =
      c.reported_end_ms == kPacketsEnd ? packets_end_ms(in) : c.reported_end_ms;
  EXPECT_EQ(json_integer(cut.result, "end_ms"), reported) << cut.result;
  EXPECT_GE(json_integer(cut.result, "end_ms"), json_integer(cut.result, "actual_start_ms"));
  EXPECT_EQ(json_integer(cut.result, "packets_written"), packet_count(out));
}

INSTANTIATE_TEST_SUITE_P(Table, TruncatedInput, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TruncatedCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
