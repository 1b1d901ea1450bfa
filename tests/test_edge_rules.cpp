// SPDX-License-Identifier: LGPL-2.1-or-later
// The rules at a cut's edges, without a media file: the leading pictures of
// an open group, the reading past the end, the cues read before the seek,
// the parameter sets an MPEG-TS output's first key frame needs, and the
// shortening of an MP4 edit list.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cut_rules.h"
#include "edit_list.h"
#include "parameter_sets.h"

namespace {

constexpr int64_t kNone = AV_NOPTS_VALUE;
constexpr AVRational kTicks = {1, 12800};  // 25 fps: 512 ticks a picture

TEST(LeadingPicture, ShowsBeforeTheFirstPictureCopied) {
  EXPECT_TRUE(is_leading_picture(9000, 10000));
  EXPECT_FALSE(is_leading_picture(10000, 10000)) << "the key frame itself";
  EXPECT_FALSE(is_leading_picture(10512, 10000));
  EXPECT_FALSE(is_leading_picture(kNone, 10000)) << "no time, no judgement";
  EXPECT_FALSE(is_leading_picture(9000, kNone)) << "nothing copied yet";
}

struct TailCase {
  const char* name;
  int64_t ts;
  int64_t end_ms;
  bool decodes_past_end;  // as a dts
  bool shows_before_end;  // as a pts
};

// 1000 ms is 12800 ticks.
constexpr TailCase kTailCases[] = {
    {"before", 12288, 1000, false, true}, {"at", 12800, 1000, true, false},
    {"after", 13312, 1000, true, false},  {"no_time", kNone, 1000, false, false},
    {"no_end", 13312, 0, false, true},
};

class EndTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(EndTail, DecodeOrderEndsItAndPresentationChoosesThePictures) {
  const TailCase& c = GetParam();
  EXPECT_EQ(decodes_past_end(c.ts, kTicks, c.end_ms), c.decodes_past_end);
  EXPECT_EQ(shows_before_end(c.ts, kTicks, c.end_ms), c.shows_before_end);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndTail, ::testing::ValuesIn(kTailCases),
                         [](const auto& info) { return info.param.name; });

struct CueCase {
  const char* name;
  int64_t pts_ms, duration_ms;
  bool may_show;
};

// Start at 9000 ms, looking back 30 s; times in milliseconds.
constexpr CueCase kCueCases[] = {
    {"across_the_start", 7500, 1000, true}, {"at_the_start", 9000, 1000, true},
    {"after_the_start", 9500, 1000, false}, {"ended_long_before", -25000, 1000, false},
    {"long_one", -25000, 10000, true},      {"without_duration", 7500, 0, false},
};

class CueBeforeStart : public ::testing::TestWithParam<CueCase> {};

TEST_P(CueBeforeStart, IsKeptWhenItMayShowAtTheStart) {
  const CueCase& c = GetParam();
  EXPECT_EQ(cue_may_show_at_start(c.pts_ms, c.duration_ms, kMilliseconds, 9000, 30000), c.may_show);
}

INSTANTIATE_TEST_SUITE_P(Cases, CueBeforeStart, ::testing::ValuesIn(kCueCases),
                         [](const auto& info) { return info.param.name; });

using parameter_sets::Codec;
using parameter_sets::missing_before_keyframe;
using Bytes = std::vector<uint8_t>;

// avcC with one SPS (67 ...) and one PPS (68 ...), 4-byte unit lengths.
const Bytes kAvcC = {1, 0x64, 0, 0x0d, 0xff, 0xe1, 0, 3, 0x67, 0x64, 0x00, 0x01, 0, 2, 0x68, 0xeb};
// The same sets as length-prefixed units.
const Bytes kAvcSets = {0, 0, 0, 3, 0x67, 0x64, 0x00, 0, 0, 0, 2, 0x68, 0xeb};

TEST(ParameterSets, LengthPrefixedKeyFrameWithoutThemGetsThem) {
  const Bytes slice = {0, 0, 0, 2, 0x25, 0x88};  // a non-IDR I slice's unit
  EXPECT_EQ(
      missing_before_keyframe(Codec::kH264, kAvcC.data(), kAvcC.size(), slice.data(), slice.size()),
      kAvcSets);
}

TEST(ParameterSets, KeyFrameWithThemGetsNothing) {
  Bytes packet = kAvcSets;
  packet.insert(packet.end(), {0, 0, 0, 2, 0x25, 0x88});
  EXPECT_TRUE(missing_before_keyframe(Codec::kH264, kAvcC.data(), kAvcC.size(), packet.data(),
                                      packet.size())
                  .empty());
}

TEST(ParameterSets, AnnexBHeaderGoesBeforeAnAnnexBPacket) {
  const Bytes header = {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xeb};
  const Bytes slice = {0, 0, 0, 1, 0x25, 0x88};
  EXPECT_EQ(missing_before_keyframe(Codec::kH264, header.data(), header.size(), slice.data(),
                                    slice.size()),
            header);
  Bytes with_sets = header;
  with_sets.insert(with_sets.end(), slice.begin(), slice.end());
  EXPECT_TRUE(missing_before_keyframe(Codec::kH264, header.data(), header.size(), with_sets.data(),
                                      with_sets.size())
                  .empty());
}

TEST(ParameterSets, HvcCGivesItsVideoSequenceAndPictureSets) {
  Bytes hvcc(22, 0);
  hvcc[0] = 1;
  hvcc[21] = 3;                                           // 4-byte unit lengths
  hvcc.insert(hvcc.end(), {3,                             // arrays
                           32, 0, 1, 0, 2, 0x40, 0x01,    // VPS
                           33, 0, 1, 0, 2, 0x42, 0x01,    // SPS
                           34, 0, 1, 0, 2, 0x44, 0x01});  // PPS
  const Bytes slice = {0, 0, 0, 2, 0x2a, 0x01};           // a CRA picture's unit
  const Bytes expected = {0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 2, 0x42, 0x01, 0, 0, 0, 2, 0x44, 0x01};
  EXPECT_EQ(
      missing_before_keyframe(Codec::kHevc, hvcc.data(), hvcc.size(), slice.data(), slice.size()),
      expected);
}

TEST(ParameterSets, MalformedHeaderGivesNothing) {
  const Bytes cut_short(kAvcC.begin(), kAvcC.begin() + 10);
  const Bytes slice = {0, 0, 0, 2, 0x25, 0x88};
  EXPECT_TRUE(missing_before_keyframe(Codec::kH264, cut_short.data(), cut_short.size(),
                                      slice.data(), slice.size())
                  .empty());
}

void append_box(Bytes& out, const char* type, const Bytes& payload) {
  const uint32_t size = static_cast<uint32_t>(payload.size() + 8);
  out.insert(out.end(), {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                         static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload.begin(), payload.end());
}

// A moov payload: mvhd at 1000 a second, and a track of the given id whose
// edit list has an empty edit and one of 9960 ms.
Bytes moov_payload(uint8_t track) {
  Bytes mvhd(20, 0);
  mvhd[14] = 0x03;  // timescale 1000, at offset 12
  mvhd[15] = 0xe8;
  Bytes tkhd(24, 0);
  tkhd[15] = track;                                           // track id, at offset 12
  const Bytes elst = {0, 0, 0,    0,    0,    0,    0,    2,  // version, flags, 2 entries
                      0, 0, 0,    5,    0xff, 0xff, 0xff, 0xff, 0, 1, 0, 0,   // empty edit of 5
                      0, 0, 0x26, 0xe8, 0,    0,    4,    0,    0, 1, 0, 0};  // 9960 from 1024
  Bytes edts;
  append_box(edts, "elst", elst);
  Bytes trak;
  append_box(trak, "tkhd", tkhd);
  append_box(trak, "edts", edts);
  Bytes moov;
  append_box(moov, "mvhd", mvhd);
  append_box(moov, "trak", trak);
  return moov;
}

TEST(EditList, FindsTheTracksLastEdit) {
  const Bytes moov = moov_payload(1);
  const std::optional<edit_list::EditEnd> edit =
      edit_list::find_edit_end(moov.data(), moov.size(), 1);
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->duration, 9960u);
  EXPECT_EQ(edit->movie_timescale, 1000u);
  EXPECT_EQ(edit->duration_bytes, 4);
  EXPECT_EQ(moov[edit->duration_at + 2], 0x26);
  EXPECT_FALSE(edit_list::find_edit_end(moov.data(), moov.size(), 2).has_value());
  EXPECT_FALSE(edit_list::find_edit_end(moov.data(), moov.size() - 3, 1).has_value());
}

TEST(EditList, ShortensRoundingDownAndNeverLengthens) {
  const edit_list::EditEnd edit{0, 4, 9960, 1000};
  // 9.92 s of a 12800 ticks a second track.
  EXPECT_EQ(edit_list::shortened_duration(edit, 126976, 12800), 9920u);
  // 9.9201 s: a part of a millisecond is not shown.
  EXPECT_EQ(edit_list::shortened_duration(edit, 126978, 12800), 9920u);
  EXPECT_EQ(edit_list::shortened_duration(edit, 200000, 12800), 9960u);
  EXPECT_EQ(edit_list::shortened_duration(edit, 0, 12800), 9960u);
}

}  // namespace
