// SPDX-License-Identifier: LGPL-2.1-or-later
// The session table: which starts are accepted, how the four slots are handed
// out and reused, and what every session function does with an id it refuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/expected.h"
#include "support/json_reading.h"
#include "support/media.h"
#include "support/session.h"
#include "videocut.h"

using namespace testing_support;

namespace {

constexpr const char* kBadIdText = "{\"error\":\"bad id\"}";
constexpr size_t kLongestPath = VIDEOCUT_MAX_PATH_LENGTH;
constexpr int kSlots = VIDEOCUT_SLOT_COUNT;

// Ids no slot answers to: out of range either way, and the extremes.
const std::vector<int> kRefusedIds = {-1, 4, 7, 9, -2, INT_MIN, INT_MAX, 5, 8};

void expect_id_refused(int id) {
  EXPECT_EQ(videocut_status(id), -1) << "id " << id;
  EXPECT_STREQ(videocut_progress(id), kBadIdText) << "id " << id;
  EXPECT_STREQ(videocut_result(id), kBadIdText) << "id " << id;
}

// dir/././.../name padded with "/." (and one extra "/" for odd lengths) to
// exactly length bytes; the same file as dir/name.
std::string padded_path(const std::string& dir, const std::string& name, size_t length) {
  std::string path = dir;
  const size_t tail = 1 + name.size();
  if ((length - path.size() - tail) % 2 == 1) path += "/";
  while (path.size() + tail < length) path += "/.";
  path += "/" + name;
  return path;
}

// A 2 s MPEG-TS, small enough to push through a pipe in one go.
std::string short_ts() {
  return fixture("h264_aac_2s.ts", h264_aac_inputs(2) + " " + h264_aac_codecs());
}

// Writes a whole file into a FIFO once a reader has opened it.
void feed_fifo(const std::string& fifo, const std::string& source) {
  const std::string data = file_text(source);
  const int fd = open(fifo.c_str(), O_WRONLY);
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  close(fd);
}

}  // namespace

// Runs first, so that it sees the table as loaded even when the executable
// runs all its tests in one process (ctest runs each test in its own).
TEST(SessionIds, EveryIdRefusedAtLoad) {
  for (int id = -1; id <= kSlots; ++id) expect_id_refused(id);
  for (int id : kRefusedIds) expect_id_refused(id);
  for (int id = 0; id < kSlots; ++id) {
    videocut_cancel(id);
    videocut_free(id);
    expect_id_refused(id);
  }
}

struct StartCase {
  const char* name;
  bool null_in = false;
  bool empty_in = false;
  bool null_out = false;
  bool empty_out = false;
  int64_t start_ms = 0;
  int64_t end_ms = -1;
  size_t in_length = 0;  // 0: the plain path; else padded to this length
  size_t out_length = 0;
  bool accepted = false;
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class StartRules : public testing::TestWithParam<StartCase> {};

TEST_P(StartRules, AcceptsOrRefuses) {
  const StartCase& c = GetParam();
  const std::string dir = scratch_dir(std::string("StartRules_") + c.name);
  const std::string input = h264_aac_mp4();
  const std::string linked_input = dir + "/in.mp4";
  ASSERT_EQ(symlink(input.c_str(), linked_input.c_str()), 0);
  const std::string in =
      c.empty_in ? "" : (c.in_length ? padded_path(dir, "in.mp4", c.in_length) : linked_input);
  const std::string out =
      c.empty_out ? ""
                  : (c.out_length ? padded_path(dir, "out.mkv", c.out_length) : dir + "/out.mkv");
  if (c.in_length) {
    ASSERT_EQ(in.size(), c.in_length);
  }
  if (c.out_length) {
    ASSERT_EQ(out.size(), c.out_length);
  }

  const int id = videocut_start(c.null_in ? nullptr : in.c_str(),
                                c.null_out ? nullptr : out.c_str(), c.start_ms, c.end_ms);
  SessionHolder holder(id);
  if (!c.accepted) {
    EXPECT_EQ(id, VIDEOCUT_START_BAD_ARGUMENTS);
    for (int slot = 0; slot < kSlots; ++slot) EXPECT_EQ(videocut_status(slot), -1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.mkv"));
    return;
  }
  ASSERT_EQ(id, 0);
  // The full paths reached the worker: the cut reads and writes them.
  ASSERT_EQ(wait_for_final_state(id), VIDEOCUT_DONE) << videocut_result(id);
  EXPECT_GT(packet_count(dir + "/out.mkv"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartRules,
    testing::Values(
        StartCase{.name = "NullInput", .null_in = true},
        StartCase{.name = "EmptyInput", .empty_in = true},
        StartCase{.name = "NullOutput", .null_out = true},
        StartCase{.name = "EmptyOutput", .empty_out = true},
        StartCase{.name = "NegativeStart", .start_ms = -1, .end_ms = 5000},
        StartCase{.name = "StartAtEnd", .start_ms = 1000, .end_ms = 1000},
        StartCase{.name = "ZeroToZero", .start_ms = 0, .end_ms = 0},
        StartCase{.name = "StartAfterEnd", .start_ms = 2000, .end_ms = 1000},
        StartCase{.name = "ZeroToMinusFive", .start_ms = 0, .end_ms = -5, .accepted = true},
        StartCase{.name = "ThousandToEnd", .start_ms = 1000, .end_ms = -1, .accepted = true},
        StartCase{.name = "JustBeforeEnd", .start_ms = 999, .end_ms = 1000, .accepted = true},
        StartCase{
            .name = "InputOf1198", .start_ms = 20000, .in_length = kLongestPath, .accepted = true},
        StartCase{.name = "InputOf1199", .start_ms = 20000, .in_length = kLongestPath + 1},
        StartCase{.name = "OutputOf1198",
                  .start_ms = 20000,
                  .out_length = kLongestPath,
                  .accepted = true},
        StartCase{.name = "OutputOf1199", .start_ms = 20000, .out_length = kLongestPath + 1}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A 1198-byte path is accepted even when no such file exists; the session
// then fails on opening it.
TEST(StartRulesMissing, LongestMissingPathFailsOnOpen) {
  const std::string dir = scratch_dir("StartRulesMissing");
  const std::string in = padded_path(dir, "missing.mp4", kLongestPath);
  const std::string out = dir + "/out.mkv";
  SessionHolder session(videocut_start(in.c_str(), out.c_str(), 0, -1));
  ASSERT_EQ(session.id(), 0);
  ASSERT_EQ(wait_for_final_state(session.id()), VIDEOCUT_FAILED);
  EXPECT_STREQ(videocut_result(session.id()),
               "{\"state\":5,\"ok\":false,\"error\":\"cannot open input\"}");
}

TEST(Slots, FourSlotsThenNoneThenLowestFree) {
  const std::string dir = scratch_dir("Slots");
  const std::string missing = dir + "/missing.mp4";
  const std::string out = dir + "/out.mkv";
  auto start = [&] { return videocut_start(missing.c_str(), out.c_str(), 0, -1); };
  std::vector<int> ids;
  for (int i = 0; i < kSlots; ++i) ids.push_back(start());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
  for (int id : ids) EXPECT_EQ(wait_for_final_state(id), VIDEOCUT_FAILED);
  // Finished but unfreed sessions keep their slots.
  EXPECT_EQ(start(), VIDEOCUT_START_NO_FREE_SLOT);
  EXPECT_EQ(start(), VIDEOCUT_START_NO_FREE_SLOT);

  videocut_free(2);
  expect_id_refused(2);
  EXPECT_EQ(start(), 2);
  EXPECT_EQ(start(), VIDEOCUT_START_NO_FREE_SLOT);

  videocut_free(3);
  videocut_free(1);
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(start(), 3);
  EXPECT_EQ(start(), VIDEOCUT_START_NO_FREE_SLOT);
  for (int id = 0; id < kSlots; ++id) {
    EXPECT_GE(wait_for_final_state(id), VIDEOCUT_DONE);
    videocut_free(id);
  }
  for (int id = 0; id < kSlots; ++id) expect_id_refused(id);
}

// Refused ids leave four running sessions alone: none is cancelled, freed or
// reported on. Each session reads a FIFO, so it waits at its open until the
// test feeds it, with the refused calls made in between.
TEST(SessionIds, RefusedIdsTouchNoSession) {
  const std::string dir = scratch_dir("RefusedIds");
  const std::string source = short_ts();
  std::vector<std::string> outs;
  for (int slot = 0; slot < kSlots; ++slot) {
    const std::string fifo = dir + "/in" + std::to_string(slot) + ".ts";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    outs.push_back(dir + "/out" + std::to_string(slot) + ".mkv");
    ASSERT_EQ(videocut_start(fifo.c_str(), outs.back().c_str(), 0, -1), slot);
  }
  // Each worker's first act sets state 2; then it waits at its FIFO's open.
  for (int slot = 0; slot < kSlots; ++slot) {
    ASSERT_TRUE(wait_until([slot] { return videocut_status(slot) == VIDEOCUT_RUNNING; }));
  }
  std::vector<std::string> results_before;
  for (int slot = 0; slot < kSlots; ++slot) results_before.push_back(videocut_result(slot));

  for (int id : kRefusedIds) {
    videocut_cancel(id);
    videocut_free(id);
    expect_id_refused(id);
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    EXPECT_EQ(videocut_result(slot), results_before[slot]) << "slot " << slot;
  }
  EXPECT_EQ(videocut_start(source.c_str(), (dir + "/fifth.mkv").c_str(), 0, -1),
            VIDEOCUT_START_NO_FREE_SLOT);

  std::vector<std::thread> feeders;
  for (int slot = 0; slot < kSlots; ++slot) {
    feeders.emplace_back(feed_fifo, dir + "/in" + std::to_string(slot) + ".ts", source);
  }
  for (std::thread& feeder : feeders) feeder.join();
  for (int slot = 0; slot < kSlots; ++slot) {
    EXPECT_EQ(wait_for_final_state(slot), VIDEOCUT_DONE) << videocut_result(slot);
    EXPECT_GT(packet_count(outs[slot]), 0);
    videocut_free(slot);
  }
}

// A freed id is refused by all six session functions, although its record
// still holds the finished session's data, and a later free of it is a no-op.
TEST(SessionIds, FreedIdIsRefused) {
  const std::string dir = scratch_dir("FreedId");
  const std::string in = h264_aac_mp4();
  const std::string out0 = dir + "/zero.mkv";
  const std::string out1 = dir + "/one.mkv";
  const int first = videocut_start(in.c_str(), out0.c_str(), 0, 4000);
  SessionHolder second(videocut_start(in.c_str(), out1.c_str(), 4000, 8000));
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second.id(), 1);
  ASSERT_EQ(wait_for_final_state(first), VIDEOCUT_DONE);
  ASSERT_EQ(wait_for_final_state(second.id()), VIDEOCUT_DONE);
  const std::string second_result = videocut_result(second.id());

  videocut_free(first);
  expect_id_refused(first);
  videocut_cancel(first);
  videocut_free(first);
  expect_id_refused(first);
  EXPECT_EQ(videocut_status(second.id()), VIDEOCUT_DONE);
  EXPECT_EQ(videocut_result(second.id()), second_result);
  // The freed session's output stays: it had finished.
  EXPECT_GT(packet_count(out0), 0);

  // The slot is handed out again, with a fresh record.
  SessionHolder again(videocut_start(in.c_str(), (dir + "/again.mkv").c_str(), 8000, 10000));
  ASSERT_EQ(again.id(), first);
  ASSERT_EQ(wait_for_final_state(again.id()), VIDEOCUT_DONE);
  EXPECT_EQ(json_integer(videocut_result(again.id()), "requested_start_ms"), 8000);
}
