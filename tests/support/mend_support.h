// Helpers shared by the tests of the cut's start, end, subtitle and
// timestamp rules: running one cut to its end and reading packets back with
// ffprobe.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/session_helpers.h"
#include "videocut.h"

namespace mend_support {

struct CutOutcome {
  int state = -1;      // final state, or -1 when the cut did not end in time
  std::string result;  // videocut_result text
  std::string progress;
};

// Starts a cut, waits for it to end and frees its slot.
inline CutOutcome run_cut(const std::string& in, const std::string& out, int64_t start_ms,
                          int64_t end_ms) {
  CutOutcome outcome;
  const int id = videocut_start(in.c_str(), out.c_str(), start_ms, end_ms);
  if (id < 0) {
    outcome.result = "start refused: " + std::to_string(id);
    return outcome;
  }
  const int state = testing_support::wait_for_final_state(id);
  if (testing_support::is_final_state(state)) outcome.state = state;
  outcome.result = videocut_result(id);
  outcome.progress = videocut_progress(id);
  videocut_free(id);
  return outcome;
}

// The integer after "key": in a compact JSON text; `missing` when absent.
inline int64_t json_number(const std::string& text, const std::string& key,
                           int64_t missing = INT64_MIN) {
  return testing_support::json_integer(text, key).value_or(missing);
}

// The numbers of a JSON array value, e.g. the probe's keyframes_ms.
inline std::vector<int64_t> json_numbers(const std::string& text, const std::string& key) {
  std::vector<int64_t> numbers;
  const std::string tag = "\"" + key + "\":[";
  size_t at = text.find(tag);
  if (at == std::string::npos) return numbers;
  at += tag.size();
  while (at < text.size() && text[at] != ']') {
    char* end = nullptr;
    numbers.push_back(std::strtoll(text.c_str() + at, &end, 10));
    at = static_cast<size_t>(end - text.c_str());
    if (at < text.size() && text[at] == ',') ++at;
  }
  return numbers;
}

constexpr int64_t kNoTime = INT64_MIN;

struct PacketInfo {
  int64_t pts = kNoTime;  // in the stream's time base; kNoTime for N/A
  int64_t dts = kNoTime;
  int64_t duration = 0;
  int size = 0;
  bool key = false;
  std::string hash;
};

inline int64_t ffprobe_time(const std::string& value) {
  return value == "N/A" || value.empty() ? kNoTime : std::strtoll(value.c_str(), nullptr, 10);
}

// Every packet of one stream (an ffprobe selector such as "v:0" or "a:0"), in
// file order, with an MD5 of its payload.
inline std::vector<PacketInfo> packets(const std::string& path, const std::string& stream) {
  const std::string text = testing_support::ffprobe(
      "-select_streams " + stream +
          " -show_data_hash md5 -show_entries packet=pts,dts,duration,size,flags,data_hash"
          " -of compact=p=0",
      path);
  std::vector<PacketInfo> list;
  // Side data may split one packet over several lines, so read key=value
  // tokens in order; each packet begins with its pts.
  std::string token;
  std::istringstream tokens(text);
  while (std::getline(tokens, token, '|')) {
    std::istringstream lines(token);
    std::string piece;
    while (std::getline(lines, piece)) {
      const size_t eq = piece.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = piece.substr(0, eq);
      const std::string value = piece.substr(eq + 1);
      if (key == "pts") list.emplace_back();
      if (list.empty()) continue;
      PacketInfo& packet = list.back();
      if (key == "pts") packet.pts = ffprobe_time(value);
      if (key == "dts") packet.dts = ffprobe_time(value);
      if (key == "duration") packet.duration = ffprobe_time(value);
      if (key == "size") packet.size = std::atoi(value.c_str());
      if (key == "flags") packet.key = !value.empty() && value[0] == 'K';
      if (key == "data_hash") packet.hash = value;
    }
  }
  return list;
}

// The time base of one stream as {num, den}.
struct TimeBase {
  int64_t num = 0;
  int64_t den = 1;
};

inline TimeBase time_base(const std::string& path, const std::string& stream) {
  const std::string text = testing_support::ffprobe(
      "-select_streams " + stream + " -show_entries stream=time_base -of csv=p=0", path);
  TimeBase base;
  std::sscanf(text.c_str(), "%lld/%lld", reinterpret_cast<long long*>(&base.num),
              reinterpret_cast<long long*>(&base.den));
  return base;
}

// A timestamp in milliseconds, rounded to nearest.
inline int64_t to_ms(int64_t ticks, TimeBase base) {
  const long double ms = static_cast<long double>(ticks) * base.num * 1000 / base.den;
  return static_cast<int64_t>(ms < 0 ? ms - 0.5L : ms + 0.5L);
}

inline bool file_exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Joins files byte by byte, as joined recordings are.
inline void concatenate(const std::vector<std::string>& parts, const std::string& out) {
  std::ofstream joined(out, std::ios::binary | std::ios::trunc);
  for (const std::string& part : parts) {
    std::ifstream in(part, std::ios::binary);
    joined << in.rdbuf();
  }
}

}  // namespace mend_support
