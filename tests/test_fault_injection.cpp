// SPDX-License-Identifier: LGPL-2.1-or-later
// Every failure exit of the worker and the probe, reached by making one step
// fail on purpose. Each case checks the state, the text, what happened to the
// output, and that a normal session in the same process still works; the
// AddressSanitizer lane runs this file to prove nothing leaks on the way. It is
// built only where the library has the seam.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kControlVariable = "VIDEOCUT_FAULT";
constexpr const char* kSentinel = "a file that stood here before the cut";

// 4 s H.264/AAC, key frame every 2 s, Matroska.
std::string small_input() {
  return fixture("reliability_h264_aac_4s.mkv", h264_aac_inputs(4) + " " + h264_aac_codecs());
}

// Sets the failing step for the length of one scope.
class InjectedFault {
 public:
  explicit InjectedFault(const std::string& control) {
    setenv(kControlVariable, control.c_str(), 1);
  }
  ~InjectedFault() { unsetenv(kControlVariable); }
};

int stream_count(const std::string& path) {
  return static_cast<int>(read_streams(path).size());
}

// A cut with no fault in place must still work after any injected failure.
void expect_normal_cut_works(const std::string& dir, const std::string& extension) {
  const std::string out = dir + "/after" + extension;
  const int id = videocut_start(small_input().c_str(), out.c_str(), 1000, 3000);
  ASSERT_GE(id, 0);
  EXPECT_EQ(wait_for_final_state(id), VIDEOCUT_DONE) << videocut_result(id);
  videocut_free(id);
  EXPECT_EQ(stream_count(out), 2) << "ffprobe sees no complete output at " << out;
}

struct WorkerFault {
  const char* step;
  int call;  // the call of that step that fails, from 1
  const char* text;
  bool output_opened;  // the failure comes after the output file was opened
};

// The input has two streams (video, audio), so the second call of the
// per-stream steps fails on the audio stream after the video one was added.
constexpr WorkerFault kWorkerFaults[] = {
    {"open_input", 1, VIDEOCUT_ERROR_OPEN_INPUT, false},
    {"stream_info", 1, VIDEOCUT_ERROR_STREAM_INFO, false},
    {"output_context", 1, VIDEOCUT_ERROR_OUTPUT_CONTEXT, false},
    {"alloc", 1, VIDEOCUT_ERROR_OOM, false},
    {"new_stream", 1, VIDEOCUT_ERROR_ADD_STREAM, false},
    {"new_stream", 2, VIDEOCUT_ERROR_ADD_STREAM, false},
    {"codec_params", 1, VIDEOCUT_ERROR_CODEC_PARAMS, false},
    {"codec_params", 2, VIDEOCUT_ERROR_CODEC_PARAMS, false},
    {"output_open", 1, VIDEOCUT_ERROR_OPEN_OUTPUT, false},
    {"header", 1, VIDEOCUT_ERROR_WRITE_HEADER, true},
    {"seek", 1, VIDEOCUT_ERROR_SEEK, true},
    {"alloc", 2, VIDEOCUT_ERROR_OOM, true},
    {"write_frame", 1, VIDEOCUT_ERROR_WRITE_FRAME, true},
    {"write_frame", 40, VIDEOCUT_ERROR_WRITE_FRAME, true},
    {"trailer", 1, VIDEOCUT_ERROR_WRITE_TRAILER, true},
};

void PrintTo(const WorkerFault& fault, std::ostream* os) {
  *os << fault.step << ":" << fault.call;
}

const std::string kContainers[] = {".mkv", ".mp4"};

class WorkerFaultTest : public ::testing::TestWithParam<std::tuple<WorkerFault, std::string>> {};

std::string case_name(const ::testing::TestParamInfo<WorkerFaultTest::ParamType>& info) {
  const WorkerFault& fault = std::get<0>(info.param);
  return std::string(fault.step) + "_" + std::to_string(fault.call) + "_" +
         std::get<1>(info.param).substr(1);
}

TEST_P(WorkerFaultTest, FailsCleanlyAndLeavesTheLibraryUsable) {
  const auto& [fault, extension] = GetParam();
  const std::string dir = scratch_dir("FaultInjection_" + case_name({GetParam(), 0}));
  const std::string in = small_input();
  const std::string out = dir + "/cut" + extension;
  write_file(out, kSentinel);
  {
    InjectedFault injected(std::string(fault.step) + ":" + std::to_string(fault.call));
    const int id = videocut_start(in.c_str(), out.c_str(), 1000, 3000);
    ASSERT_GE(id, 0);
    EXPECT_EQ(wait_for_final_state(id), VIDEOCUT_FAILED) << videocut_result(id);
    EXPECT_EQ(std::string(videocut_result(id)),
              std::string("{\"state\":5,\"ok\":false,\"error\":\"") + fault.text + "\"}");
    videocut_free(id);
    EXPECT_EQ(videocut_status(id), -1);
  }
  // The cut writes a new file beside the output and renames it only when
  // done, so no failure touches what stood there.
  EXPECT_EQ(file_text(out), kSentinel) << "a failed cut touched what stood at its output";
  if (fault.output_opened) {
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "a failed cut left its new file behind";
  }
  expect_normal_cut_works(dir, extension);
}

INSTANTIATE_TEST_SUITE_P(EveryExit, WorkerFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kWorkerFaults),
                                            ::testing::ValuesIn(kContainers)),
                         case_name);

struct ProbeFault {
  const char* step;
  const char* text;
};

constexpr ProbeFault kProbeFaults[] = {
    {"probe_open", "{\"ok\":false,\"error\":\"open: Input/output error\"}"},
    {"probe_stream_info", "{\"ok\":false,\"error\":\"no stream info\"}"},
};

void PrintTo(const ProbeFault& fault, std::ostream* os) {
  *os << fault.step;
}

class ProbeFaultTest : public ::testing::TestWithParam<ProbeFault> {};

TEST_P(ProbeFaultTest, ReportsTheFailureAndTheNextProbeWorks) {
  const std::string in = small_input();
  {
    InjectedFault injected(std::string(GetParam().step) + ":1");
    EXPECT_STREQ(videocut_probe(in.c_str()), GetParam().text);
  }
  EXPECT_NE(std::string(videocut_probe(in.c_str())).find("{\"ok\":true,"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryExit, ProbeFaultTest, ::testing::ValuesIn(kProbeFaults),
                         [](const ::testing::TestParamInfo<ProbeFault>& info) {
                           return std::string(info.param.step);
                         });

// Only the chosen call fails: earlier and later calls of the step go through.
TEST(FaultInjection, OnlyTheChosenCallFails) {
  const std::string in = small_input();
  InjectedFault injected("probe_open:2");
  EXPECT_NE(std::string(videocut_probe(in.c_str())).find("{\"ok\":true,"), std::string::npos);
  EXPECT_NE(std::string(videocut_probe(in.c_str())).find("Input/output error"), std::string::npos);
  EXPECT_NE(std::string(videocut_probe(in.c_str())).find("{\"ok\":true,"), std::string::npos);
}

}  // namespace
