// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/expected.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace testing_support {

namespace {

// ffprobe opening the file as the probe does, with libavformat's defaults:
// by default ffprobe scans every MPEG-TS program map while opening, which
// changes what stream-information reading sees (an AAC stream's bit rate,
// for one).
nlohmann::json read_as_opened(const std::string& arguments, const std::string& path) {
  // The JSON is an empty object when ffprobe's output does not parse to one, so callers read it
  // with value() and a default.
  return ffprobe_json("-scan_all_pmts 0 " + arguments, path);
}

// Attachment and data streams, and a stream whose codec_type is absent (text_field gives ""), all
// come out as "other".
std::string type_word(const std::string& codec_type) {
  if (codec_type == "video" || codec_type == "audio" || codec_type == "subtitle") {
    return codec_type;
  }
  return "other";
}

// "30000/1001" gives 29.97. "0/0", which ffprobe prints for a stream without a frame rate, fails
// the den check and gives 0, so nothing is divided by zero.
double frames_per_second(const std::string& rate) {
  long long num = 0;
  long long den = 0;
  if (std::sscanf(rate.c_str(), "%lld/%lld", &num, &den) != 2 || den <= 0) return 0.0;
  return static_cast<double>(num) / den;
}

// Every key is written for every stream type, in this fixed order. integer_field gives 0 for what
// ffprobe leaves out, so an audio stream has width, height and fps 0 and a video stream has
// channels 0.
std::string stream_entry(const nlohmann::json& stream) {
  char entry[512];
  std::snprintf(entry, sizeof entry,
                "{\"index\":%lld,\"type\":\"%s\",\"codec\":\"%s\",\"width\":%lld,\"height\":%lld,"
                "\"fps\":%.3f,\"channels\":%lld,\"sample_rate\":%lld,\"bitrate\":%lld}",
                static_cast<long long>(integer_field(stream, "index")),
                type_word(text_field(stream, "codec_type")).c_str(),
                text_field(stream, "codec_name").c_str(),
                static_cast<long long>(integer_field(stream, "width")),
                static_cast<long long>(integer_field(stream, "height")),
                frames_per_second(text_field(stream, "avg_frame_rate")),
                static_cast<long long>(integer_field(stream, "channels")),
                static_cast<long long>(integer_field(stream, "sample_rate")),
                static_cast<long long>(integer_field(stream, "bit_rate")));
  return entry;
}

// The number returned is ffprobe's stream index in the whole file, the same numbering as
// Packet::stream, not a count among the video streams.
int first_video_index(const std::string& path) {
  for (const Stream& stream : read_streams(path)) {
    if (stream.codec_type == "video") return stream.index;
  }
  return -1;
}

}  // namespace

// The pointer leads into the caller's vector, so that vector must outlive it and stay unchanged; a
// temporary vector would leave it dangling.
const StreamTimes* first_video(const std::vector<StreamTimes>& times) {
  for (const StreamTimes& t : times) {
    if (t.codec_type == "video") return &t;
  }
  return nullptr;
}

std::string expected_probe_text(const std::string& path) {
  const nlohmann::json format = read_as_opened("-show_entries format=duration,format_name", path)
                                    .value("format", nlohmann::json::object());
  const nlohmann::json streams =
      read_as_opened(
          "-show_entries "
          "stream=index,codec_type,codec_name,width,height,avg_frame_rate,channels,sample_rate,"
          "bit_rate",
          path)
          .value("streams", nlohmann::json::array());
  std::string text = "{\"ok\":true,\"duration_ms\":" +
                     std::to_string(seconds_text_to_ms(text_field(format, "duration"))) +
                     ",\"format\":\"" + text_field(format, "format_name") + "\",\"streams\":[";
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) text += ",";
    text += stream_entry(streams[i]);
  }
  text += "],\"keyframes_ms\":[";
  // Without a video stream the list stays empty and is written as [], and no packets are read.
  if (first_video_index(path) >= 0) {
    const std::vector<int64_t> times = keyframes_ms(path, "v:0");
    for (size_t i = 0; i < times.size() && i < kMaxListedKeyframes; ++i) {
      if (i > 0) text += ",";
      text += std::to_string(times[i]);
    }
  }
  return text + "]}";
}

// Works in two passes over the video packets: the first settles the key frame to start from, the
// second walks the file order from there and counts what is kept. Without a timed key packet the
// times stay kNoTime and the counts 0.
ExpectedVideo expected_video(const std::string& input, int64_t start_ms, int64_t end_ms) {
  const int video = first_video_index(input);
  const TimeBase base = time_base(input, "v:0");
  std::vector<Packet> packets;
  for (const Packet& p : read_packets(input)) {
    if (p.stream == video) packets.push_back(p);
  }
  auto pts_ms = [base](const Packet& p) { return ticks_to_ms(p.pts, base); };
  auto is_key = [](const Packet& p) { return p.key && p.pts != kNoTime; };
  ExpectedVideo expected;
  for (const Packet& p : packets) {
    if (!is_key(p)) continue;
    // The first timed key frame is taken wherever it lies, later ones only when nearer to the
    // start. With key frames at 0, 2000 and 4000 and start 3000, 0 gives way to 2000 and 4000 is
    // refused; with the first at 500 and start 100, 500 stays.
    if (expected.keyframe_ms == kNoTime ||
        (pts_ms(p) <= start_ms && pts_ms(p) > expected.keyframe_ms)) {
      expected.keyframe_ms = pts_ms(p);
    }
  }
  bool copying = false;
  std::vector<const Packet*> past_end;  // read past the end, not yet needed
  // A packet without a pts is counted but moves no time. The latest picture is the one with the
  // highest pts, not the last in the file, because B-frames follow in file order a picture shown
  // after them.
  auto copy = [&](const Packet& p) {
    ++expected.packets;
    if (p.pts == kNoTime) return;
    if (expected.last_pts_ms == kNoTime || pts_ms(p) > expected.last_pts_ms) {
      expected.last_pts_ms = pts_ms(p);
      // Adding in ticks and converting once keeps the end from gathering two roundings.
      expected.end_ms = ticks_to_ms(p.pts + p.duration, base);
    }
  };
  for (const Packet& p : packets) {
    if (!copying && !(is_key(p) && pts_ms(p) == expected.keyframe_ms)) continue;
    copying = true;
    // Leading pictures follow the key frame in the file but are shown before it; they are neither
    // counted nor held back.
    if (p.pts != kNoTime && pts_ms(p) < expected.keyframe_ms) continue;
    if (end_ms < 0) {
      copy(p);
      continue;
    }
    // Decode times do not fall along the file, so nothing after this packet decodes before the
    // end. Whatever still waits in past_end is left out.
    if (p.dts != kNoTime && ticks_to_ms(p.dts, base) >= end_ms) break;
    // Held back until a picture shown before the end follows it. With end 1000, a P-frame at 1080
    // waits; when the B-frame at 960 comes next, both are counted in packets but only the B-frame
    // in shown_before_end.
    if (p.pts == kNoTime || pts_ms(p) >= end_ms) {
      past_end.push_back(&p);
      continue;
    }
    for (const Packet* needed : past_end) copy(*needed);
    past_end.clear();
    copy(p);
    ++expected.shown_before_end;
  }
  return expected;
}

// Packets are matched to entries by position, which relies on ffprobe listing the streams in index
// order from 0.
std::vector<StreamTimes> stream_times(const std::string& path) {
  const std::vector<Stream> streams = read_streams(path);
  std::vector<StreamTimes> times(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) times[i].codec_type = streams[i].codec_type;
  for (const Packet& p : read_packets(path)) {
    if (p.stream < 0 || static_cast<size_t>(p.stream) >= times.size()) continue;
    StreamTimes& t = times[p.stream];
    const int64_t pts_ms = ticks_to_ms(p.pts, streams[p.stream].time_base);
    // First means first in file order, even when that packet has no pts; first_pts_ms is then
    // kNoTime, while the lowest and highest come from the timed packets.
    if (t.packets++ == 0) {
      t.first_pts_ms = pts_ms;
      const int64_t duration_ms = ticks_to_ms(p.duration, streams[p.stream].time_base);
      t.first_duration_ms = duration_ms == kNoTime ? 0 : duration_ms;
      t.first_is_key = p.key;
    }
    if (pts_ms == kNoTime) continue;
    if (t.min_pts_ms == kNoTime || pts_ms < t.min_pts_ms) t.min_pts_ms = pts_ms;
    if (t.max_pts_ms == kNoTime || pts_ms > t.max_pts_ms) t.max_pts_ms = pts_ms;
  }
  return times;
}

int64_t packet_count(const std::string& path) {
  return static_cast<int64_t>(read_packets(path).size());
}

void expect_streams_start_with_video(const std::string& out) {
  const std::vector<StreamTimes> times = stream_times(out);
  // A failed ASSERT leaves this function only; the calling test runs on.
  ASSERT_FALSE(times.empty());
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_GT(times[i].packets, 0) << "stream " << i;
    if (times[i].codec_type == "video") {
      EXPECT_EQ(times[i].first_pts_ms, 0) << "stream " << i;
      EXPECT_EQ(times[i].min_pts_ms, 0) << "stream " << i;
      EXPECT_TRUE(times[i].first_is_key) << "stream " << i;
    } else {
      EXPECT_GE(times[i].min_pts_ms, 0) << "stream " << i;
      // An AAC packet of 1024 samples at 48000 Hz lasts 21 ms, so such a stream may start at 0 to
      // 20. A first duration of 0 still allows a start at 0, through the floor of 1.
      EXPECT_LT(times[i].min_pts_ms, std::max<int64_t>(times[i].first_duration_ms, 1))
          << "stream " << i;
    }
  }
}

void expect_video_range(const std::string& in, const std::string& out, int64_t start_ms,
                        int64_t end_ms) {
  const ExpectedVideo expected = expected_video(in, start_ms, end_ms);
  const std::vector<StreamTimes> times = stream_times(out);
  const StreamTimes* video = first_video(times);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->packets, expected.packets);
  // The output is shifted so that the key frame lies at 0: with the key frame at 2000 and the last
  // picture at 4960, the highest pts must be 2960.
  EXPECT_EQ(video->max_pts_ms, expected.last_pts_ms - expected.keyframe_ms);
}

}  // namespace testing_support
