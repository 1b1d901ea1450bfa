// SPDX-License-Identifier: LGPL-2.1-or-later
// The exact start's rules on plain numbers and bytes: which way a start
// between key frames is made, which picture is first, the head's reorder
// depth, and the H.264 units and configuration record the join relies on.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "exact_rules.h"
#include "h264_units.h"
#include "videocut.h"

namespace {

// Checks the decisions behind an exact start on literal timestamps, enum values and byte arrays,
// so a broken rule shows up without encoding or opening media. The timing and mode tests call one
// function per row or value. The H.264 tests share the small constant units below, pass them
// through splitting, rewriting and the configuration record, and compare what comes back byte for
// byte. The last test goes through the public start call and expects a refusal.
constexpr int64_t kNone = AV_NOPTS_VALUE;
// One millisecond is 12.8 ticks here, so most tick values fall between milliseconds and exercise
// the rounding.
constexpr AVRational kMp4Base = {1, 12800};

TEST(ExactRules, ModeBetweenKeyframes) {
  struct Row {
    ExactChoice choice;
    bool edit_lists;
    StartMode expected;
  };
  // The edit list flag only sways kAuto in these rows: true gives kHide, false gives kEncode. An
  // explicit choice wins over it.
  const Row rows[] = {
      {ExactChoice::kAuto, true, StartMode::kHide},
      {ExactChoice::kAuto, false, StartMode::kEncode},
      {ExactChoice::kHide, false, StartMode::kHide},  // refused by the caller
      {ExactChoice::kEncode, true, StartMode::kEncode},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(between_keyframes(row.choice, row.edit_lists), row.expected);
  }
}

TEST(ExactRules, EditListMuxers) {
  for (const char* name : {"mov", "mp4", "ipod", "3gp", "3g2", "psp"}) {
    EXPECT_TRUE(holds_edit_lists(name)) << name;
  }
  // "mp4x" begins with an accepted name, so a prefix match would fail here: whole names must be
  // compared.
  for (const char* name : {"matroska", "webm", "mpegts", "ismv", "f4v", "mp4x"}) {
    EXPECT_FALSE(holds_edit_lists(name)) << name;
  }
}

TEST(ExactRules, StartsCompareRoundedTimes) {
  // 2519.96 ms rounds to 2520: shown from a start at 2520, and a key frame
  // there is listed at 2520.
  EXPECT_TRUE(shown_from_start(32255, kMp4Base, 2520));
  // 32249 ticks are 2519.45 ms, which rounds to 2519 and so falls before the start.
  EXPECT_FALSE(shown_from_start(32249, kMp4Base, 2520));
  // A picture without a timestamp is not counted as shown, even from a start at 0.
  EXPECT_FALSE(shown_from_start(kNone, kMp4Base, 0));
  EXPECT_TRUE(on_listed_keyframe(32255, kMp4Base, 2520));
  // 32768 ticks are exactly 2560 ms, 40 ms past the asked start.
  EXPECT_FALSE(on_listed_keyframe(32768, kMp4Base, 2520));
  EXPECT_FALSE(on_listed_keyframe(kNone, kMp4Base, 2520));
}

TEST(ExactRules, FirstPictureSettlesOnceDecodingPassesIt) {
  EXPECT_FALSE(first_picture_settled(100, kNone));
  EXPECT_FALSE(first_picture_settled(kNone, 100));
  // Equal times settle nothing, since a picture still to be decoded may be shown at that very
  // time. At 101 against 100 none can come earlier, as pictures are not shown before they are
  // decoded.
  EXPECT_FALSE(first_picture_settled(100, 100));
  EXPECT_TRUE(first_picture_settled(101, 100));
}

TEST(ExactRules, HeadKeepsTheReorderDepth) {
  EXPECT_EQ(head_b_frames(0).count, 0);
  EXPECT_EQ(head_b_frames(1).count, 1);
  EXPECT_FALSE(head_b_frames(1).pyramid);
  // A depth of 2 needs a B-frame that others refer to, hence three in a pyramid instead of two in
  // a row.
  EXPECT_EQ(head_b_frames(2).count, 3);
  EXPECT_TRUE(head_b_frames(2).pyramid);
}

TEST(ExactRules, ModeNames) {
  EXPECT_STREQ(start_mode_name(StartMode::kKeyframe), "keyframe");
  EXPECT_STREQ(start_mode_name(StartMode::kCopy), "copy");
  EXPECT_STREQ(start_mode_name(StartMode::kHide), "hide");
  EXPECT_STREQ(start_mode_name(StartMode::kEncode), "encode");
}

// An SPS (High, level 1.3, id 0), a PPS with id 0 and an IDR slice.
const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x41, 0x41};
const std::vector<uint8_t> kPps = {0x68, 0xeb, 0xe3, 0xcb};
const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84, 0x00};
// The same with id 1: ue(1) is "010".
const std::vector<uint8_t> kSps1 = {0x67, 0x64, 0x00, 0x0d, 0x58, 0xd9, 0x41, 0x41};
// 0x4b is 0100 1011, so it opens with "010" twice: PPS id 1, referring to SPS id 1.
const std::vector<uint8_t> kPps1 = {0x68, 0x4b, 0xe3, 0xcb};

std::vector<uint8_t> with_start_codes(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out;
  for (const auto& unit : units) {
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

TEST(H264Units, SplitsBothForms) {
  const std::vector<uint8_t> annexb = with_start_codes({kSps, kPps, kIdr});
  const auto units = h264::annexb_units(annexb.data(), annexb.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(h264::nal_type(units[0]), h264::kNalSps);
  EXPECT_EQ(h264::nal_type(units[2]), h264::kNalIdr);
  // The SPS and PPS are dropped on the way, so three units go in and only the IDR slice comes
  // back.
  const std::vector<uint8_t> prefixed = h264::length_prefixed_without_parameter_sets(units, 4);
  const auto back = h264::length_prefixed_units(prefixed.data(), prefixed.size(), 4);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(h264::holds_idr(prefixed.data(), prefixed.size(), 4));
  // A length size of 0 selects the start-code form.
  EXPECT_TRUE(h264::holds_idr(annexb.data(), annexb.size(), 0));
  // A length past the end stops the split instead of reading beyond it.
  const std::vector<uint8_t> cut_short = {0, 0, 0, 9, 0x65, 0x88};
  // The prefix announces 9 bytes but 2 follow, so no partial unit is returned.
  EXPECT_TRUE(h264::length_prefixed_units(cut_short.data(), cut_short.size(), 4).empty());
}

TEST(H264Units, ParameterSetIds) {
  EXPECT_EQ(h264::parameter_set_id({kSps.data(), kSps.size()}), 0);
  EXPECT_EQ(h264::parameter_set_id({kSps1.data(), kSps1.size()}), 1);
  EXPECT_EQ(h264::parameter_set_id({kPps1.data(), kPps1.size()}), 1);
  EXPECT_EQ(h264::parameter_set_id({kIdr.data(), kIdr.size()}), -1);
  const std::vector<h264::NalUnit> used = {{kSps.data(), kSps.size()}, {kPps.data(), kPps.size()}};
  // Both sets use id 0, which makes 1 the first free one.
  EXPECT_EQ(h264::free_parameter_set_id(used), 1);
}

TEST(H264Units, ConfigurationRecordHoldsBothSetsInIdOrder) {
  h264::AvcConfig config;
  config.profile = 100;
  config.level = 13;
  // The record starts with id 1 and gains id 0 afterwards, so plain appending would fail the order
  // checks below.
  config.sps = {kSps1};
  config.pps = {kPps1};
  config.trailer = {0xfd, 0xf8, 0xf8, 0x00};
  const std::vector<h264::NalUnit> added = {{kSps.data(), kSps.size()}, {kPps.data(), kPps.size()}};
  h264::add_parameter_sets(&config, added);
  const std::vector<uint8_t> record = h264::write_avcc(config);
  const auto read = h264::read_avcc(record.data(), record.size());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->profile, 100);
  EXPECT_EQ(read->length_size, 4);
  ASSERT_EQ(read->sps.size(), 2u);
  EXPECT_EQ(read->sps[0], kSps);
  EXPECT_EQ(read->sps[1], kSps1);
  ASSERT_EQ(read->pps.size(), 2u);
  EXPECT_EQ(read->pps[0], kPps);
  EXPECT_EQ(read->trailer, config.trailer);
  // Eight bytes end just after the first SPS's length field, before its content; a truncated
  // record must give no value.
  EXPECT_FALSE(h264::read_avcc(record.data(), 8).has_value());
}

TEST(ExactOptions, RefusedTexts) {
  const char* const refused[] = {
      R"({"start":"exactly"})",
      R"({"exact":"hide"})",
      R"({"start":"keyframe","exact":"encode"})",
      R"({"start":"exact","exact":"blur"})",
  };
  for (const char* options : refused) {
    // Cleared on each pass, so a message left by the previous options cannot satisfy the check
    // below.
    char error[256] = "";
    EXPECT_EQ(videocut_start_with("in.mp4", "out.mp4", 0, -1, options, error, sizeof error),
              VIDEOCUT_START_BAD_OPTIONS)
        << options;
    EXPECT_NE(error[0], '\0') << options;
  }
}

}  // namespace
