// Helpers for tests of cut sessions: bounded waits for a session's final
// state, and an ffprobe reading of a cut's streams and packets, so that the
// output is checked independently of the library's own report.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/media.h"
#include "support/probe_reading.h"
#include "support/run.h"
#include "videocut.h"

namespace testing_support {

// Long enough for any fixture cut on a loaded machine; a hang fails instead of
// blocking the suite.
constexpr std::chrono::seconds kSessionWaitLimit{120};
constexpr std::chrono::milliseconds kPollInterval{2};

// Polls condition until it holds or limit passes; returns its last value.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kSessionWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

inline bool is_final_state(int state) {
  return state == VIDEOCUT_DONE || state == VIDEOCUT_CANCELLED || state == VIDEOCUT_FAILED;
}

// The session's state once it is final, or the last state seen when the wait
// ran out.
inline int wait_for_final_state(int id) {
  wait_until([id] { return is_final_state(videocut_status(id)); });
  return videocut_status(id);
}

// Frees a started session at the end of a scope, so that a failed assertion
// leaves no slot in use for the next test of the same process.
class SessionHolder {
 public:
  explicit SessionHolder(int id) : id_(id) {}
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;
  ~SessionHolder() { release(); }
  int id() const { return id_; }
  void release() {
    if (id_ >= 0) videocut_free(id_);
    id_ = -1;
  }

 private:
  int id_;
};

// The integer value of "key":<number> in a JSON text; nullopt when absent.
inline std::optional<int64_t> json_integer(const std::string& text, const std::string& key) {
  const std::string label = "\"" + key + "\":";
  const size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + label.size();
  size_t end = begin;
  if (end < text.size() && text[end] == '-') ++end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == begin || (end == begin + 1 && text[begin] == '-')) return std::nullopt;
  return std::stoll(text.substr(begin, end - begin));
}

inline int64_t size_on_disk(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

inline std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fixture written from a text (subtitle cues, an attachment) rather than by
// ffmpeg; made under a private name and renamed like the media fixtures.
inline std::string text_fixture(const std::string& name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(VIDEOCUT_FIXTURE_DIR) / name;
  if (std::filesystem::exists(path)) return path.string();
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path partial =
      path.parent_path() / (std::to_string(getpid()) + ".partial." + name);
  write_file(partial.string(), text);
  std::filesystem::rename(partial, path);
  return path.string();
}

struct StreamReading {
  int index = -1;
  std::string codec_type;
  std::string codec_name;
  int64_t time_base_num = 0;
  int64_t time_base_den = 1;
};

constexpr int64_t kNoTime = INT64_MIN;

struct PacketReading {
  int stream = -1;
  int64_t pts_ms = kNoTime;  // kNoTime when the packet has no pts
  int64_t dts_ms = kNoTime;
  int64_t duration_ms = 0;
  bool key = false;
};

// "key=value|key=value" lines of ffprobe's compact writer.
inline std::vector<std::map<std::string, std::string>> compact_records(const std::string& arguments,
                                                                       const std::string& path) {
  std::vector<std::map<std::string, std::string>> records;
  std::istringstream lines(ffprobe("-of compact=p=0 " + arguments, path));
  std::string line;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> record;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      const size_t equals = field.find('=');
      if (equals != std::string::npos) record[field.substr(0, equals)] = field.substr(equals + 1);
    }
    if (!record.empty()) records.push_back(record);
  }
  return records;
}

inline std::vector<StreamReading> read_streams(const std::string& path) {
  std::vector<StreamReading> streams;
  for (auto& record :
       compact_records("-show_entries stream=index,codec_type,codec_name,time_base", path)) {
    StreamReading stream;
    stream.index = std::stoi(record["index"]);
    stream.codec_type = record["codec_type"];
    stream.codec_name = record["codec_name"];
    const std::string time_base = record["time_base"];
    const size_t slash = time_base.find('/');
    if (slash != std::string::npos) {
      stream.time_base_num = std::stoll(time_base.substr(0, slash));
      stream.time_base_den = std::stoll(time_base.substr(slash + 1));
    }
    streams.push_back(stream);
  }
  return streams;
}

// Every packet of the file in file order, with its times in milliseconds,
// rounded to nearest as the library rounds them.
inline std::vector<PacketReading> read_packets(const std::string& path) {
  const std::vector<StreamReading> streams = read_streams(path);
  auto to_ms = [&](const std::string& ticks, int stream) {
    if (ticks.empty() || ticks == "N/A") return kNoTime;
    for (const StreamReading& s : streams) {
      if (s.index == stream)
        return ticks_to_ms(std::stoll(ticks), s.time_base_num, s.time_base_den);
    }
    return kNoTime;
  };
  std::vector<PacketReading> packets;
  for (auto& record :
       compact_records("-show_entries packet=stream_index,pts,dts,duration,flags", path)) {
    PacketReading packet;
    packet.stream = std::stoi(record["stream_index"]);
    packet.pts_ms = to_ms(record["pts"], packet.stream);
    packet.dts_ms = to_ms(record["dts"], packet.stream);
    const int64_t duration_ms = to_ms(record["duration"], packet.stream);
    packet.duration_ms = duration_ms == kNoTime ? 0 : duration_ms;
    packet.key = record["flags"].find('K') != std::string::npos;
    packets.push_back(packet);
  }
  return packets;
}

inline std::string format_name(const std::string& path) {
  auto records = compact_records("-show_entries format=format_name", path);
  return records.empty() ? "" : records[0]["format_name"];
}

// The input's end on its own timestamp scale, as a cut settles it: the start
// time (rounded to ms) plus the duration (truncated to ms).
inline int64_t input_end_ms(const std::string& path) {
  auto records = compact_records("-show_entries format=start_time,duration", path);
  if (records.empty()) return 0;
  const std::string start = records[0]["start_time"];
  const int64_t start_ms =
      start.empty() || start == "N/A" ? 0 : std::llround(std::stod(start) * 1000.0);
  return start_ms + seconds_text_to_ms(records[0]["duration"]);
}

// What a cut of the input's first video stream should hold, read from the
// input itself: the last key frame at or before start_ms (the first key
// frame when none is), and the video packets in file order from that key
// frame up to the first whose pts is at or past end_ms, or to the end of the
// input when end_ms is negative.
struct ExpectedVideo {
  int64_t keyframe_ms = kNoTime;
  int64_t packets = 0;
  int64_t last_pts_ms = kNoTime;  // input time of the latest copied picture
};

inline ExpectedVideo expected_video(const std::string& input, int64_t start_ms, int64_t end_ms) {
  int video = -1;
  for (const StreamReading& s : read_streams(input)) {
    if (s.codec_type == "video" && video < 0) video = s.index;
  }
  const std::vector<PacketReading> packets = read_packets(input);
  auto is_video_key = [video](const PacketReading& p) {
    return p.stream == video && p.key && p.pts_ms != kNoTime;
  };
  ExpectedVideo expected;
  for (const PacketReading& p : packets) {
    if (!is_video_key(p)) continue;
    if (expected.keyframe_ms == kNoTime ||
        (p.pts_ms <= start_ms && p.pts_ms > expected.keyframe_ms)) {
      expected.keyframe_ms = p.pts_ms;
    }
  }
  bool copying = false;
  for (const PacketReading& p : packets) {
    if (p.stream != video) continue;
    if (!copying && !(is_video_key(p) && p.pts_ms == expected.keyframe_ms)) continue;
    copying = true;
    if (end_ms >= 0 && p.pts_ms != kNoTime && p.pts_ms >= end_ms) break;
    ++expected.packets;
    if (p.pts_ms != kNoTime && (expected.last_pts_ms == kNoTime || p.pts_ms > expected.last_pts_ms))
      expected.last_pts_ms = p.pts_ms;
  }
  return expected;
}

// Per output stream: its first packet's pts, its lowest and highest pts and
// its packet count, from ffprobe's reading.
struct StreamTimes {
  std::string codec_type;
  int64_t first_pts_ms = kNoTime;
  int64_t min_pts_ms = kNoTime;
  int64_t max_pts_ms = kNoTime;
  int64_t first_duration_ms = 0;
  bool first_is_key = false;
  int64_t packets = 0;
};

inline std::vector<StreamTimes> stream_times(const std::string& path) {
  const std::vector<StreamReading> streams = read_streams(path);
  std::vector<StreamTimes> times(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) times[i].codec_type = streams[i].codec_type;
  for (const PacketReading& p : read_packets(path)) {
    if (p.stream < 0 || static_cast<size_t>(p.stream) >= times.size()) continue;
    StreamTimes& t = times[p.stream];
    if (t.packets++ == 0) {
      t.first_pts_ms = p.pts_ms;
      t.first_duration_ms = p.duration_ms;
      t.first_is_key = p.key;
    }
    if (p.pts_ms == kNoTime) continue;
    if (t.min_pts_ms == kNoTime || p.pts_ms < t.min_pts_ms) t.min_pts_ms = p.pts_ms;
    if (t.max_pts_ms == kNoTime || p.pts_ms > t.max_pts_ms) t.max_pts_ms = p.pts_ms;
  }
  return times;
}

inline int64_t packet_count(const std::string& path) {
  return static_cast<int64_t>(read_packets(path).size());
}

// The video starts at pts 0 on a key frame, and every other stream starts
// with it: at 0, or as much later as it began after the key frame in the
// input, which is less than one of its packets.
inline void expect_streams_start_with_video(const std::string& out) {
  const std::vector<StreamTimes> times = stream_times(out);
  ASSERT_FALSE(times.empty());
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_GT(times[i].packets, 0) << "stream " << i;
    if (times[i].codec_type == "video") {
      EXPECT_EQ(times[i].first_pts_ms, 0) << "stream " << i;
      EXPECT_EQ(times[i].min_pts_ms, 0) << "stream " << i;
      EXPECT_TRUE(times[i].first_is_key) << "stream " << i;
    } else {
      EXPECT_GE(times[i].min_pts_ms, 0) << "stream " << i;
      EXPECT_LT(times[i].min_pts_ms, std::max<int64_t>(times[i].first_duration_ms, 1))
          << "stream " << i;
    }
  }
}

inline const StreamTimes* first_video(const std::vector<StreamTimes>& times) {
  for (const StreamTimes& t : times) {
    if (t.codec_type == "video") return &t;
  }
  return nullptr;
}

// The output's video is exactly the input's pictures from the key frame at or
// before the start up to the end, shifted to 0.
inline void expect_video_range(const std::string& in, const std::string& out, int64_t start_ms,
                               int64_t end_ms) {
  const ExpectedVideo expected = expected_video(in, start_ms, end_ms);
  const std::vector<StreamTimes> times = stream_times(out);
  const StreamTimes* video = first_video(times);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->packets, expected.packets);
  EXPECT_EQ(video->max_pts_ms, expected.last_pts_ms - expected.keyframe_ms);
}

}  // namespace testing_support
