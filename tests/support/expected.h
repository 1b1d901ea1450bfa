/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the library should answer, worked out from ffprobe's reading of the
// same files: the probe text of a file, and what a cut's output must hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ffprobe.h"

namespace testing_support {

// The most key-frame times the probe lists.
constexpr size_t kMaxListedKeyframes = 512;

// The whole probe text for path, from ffprobe's reading of the format, the
// streams and the first video stream's key packets.
std::string expected_probe_text(const std::string& path);

// What a cut of the input's first video stream should hold, read from the
// input itself: the last key frame at or before start_ms (the first key
// frame when none is), and the video packets in file order from that key
// frame on, but those shown before it (leading pictures of an open group),
// to the end of the input when end_ms is negative; else up to the first
// that decodes at or past end_ms: every picture shown before end_ms, and
// those shown at or past it that some picture shown before it follows in
// file order.
struct ExpectedVideo {
  int64_t keyframe_ms = kNoTime;
  int64_t packets = 0;
  int64_t shown_before_end = 0;   // of those packets, the pictures shown before end_ms
  int64_t last_pts_ms = kNoTime;  // input time of the latest copied picture
  int64_t end_ms = kNoTime;       // where the latest copied picture ends
};

ExpectedVideo expected_video(const std::string& input, int64_t start_ms, int64_t end_ms);

// Per output stream: its first packet's pts, its lowest and highest pts and
// its packet count, in milliseconds, from ffprobe's reading.
struct StreamTimes {
  std::string codec_type;
  int64_t first_pts_ms = kNoTime;
  int64_t min_pts_ms = kNoTime;
  int64_t max_pts_ms = kNoTime;
  int64_t first_duration_ms = 0;
  bool first_is_key = false;
  int64_t packets = 0;
};

std::vector<StreamTimes> stream_times(const std::string& path);

// The first video stream's times; nullptr when there is none.
const StreamTimes* first_video(const std::vector<StreamTimes>& times);

int64_t packet_count(const std::string& path);

// The video starts at pts 0 on a key frame, and every other stream starts
// with it: at 0, or as much later as it began after the key frame in the
// input, which is less than one of its packets.
void expect_streams_start_with_video(const std::string& out);

// The output's video is exactly the input's pictures from the key frame at or
// before the start up to the end, shifted to 0.
void expect_video_range(const std::string& in, const std::string& out, int64_t start_ms,
                        int64_t end_ms);

}  // namespace testing_support
