// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/ffprobe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "support/run.h"

namespace testing_support {

namespace {

// Runs ffprobe as a command, parses its JSON and turns it into stream and packet records and
// millisecond times. The stream, packet and format readers go through ffprobe_json, which turns
// output that is no JSON object into an empty one, so they end in empty lists or default values.
// Ticks become milliseconds in ticks_to_ms with the stream's time base, seconds texts in
// seconds_text_to_ms. No reading is kept between calls: each one runs ffprobe again, and
// keyframes_ms and packets_end_ms run it twice.
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kMillisecondsPerSecond = 1000;

// "1/90000" gives {1, 90000}; strtoll stops by itself at the slash. A text without a slash gives
// {0, 1}, with which every known tick count converts to 0.
TimeBase time_base_of(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {0, 1};
  return {std::strtoll(text.c_str(), nullptr, 10),
          std::strtoll(text.c_str() + slash + 1, nullptr, 10)};
}

// The trailing space lets callers put the result straight in front of further arguments.
std::string selection(const std::string& selector) {
  return selector.empty() ? "" : "-select_streams " + selector + " ";
}

}  // namespace

int64_t ticks_to_ms(int64_t ticks, TimeBase base) {
  if (ticks == kNoTime || base.den == 0) return kNoTime;
  // Mirroring the positive case sends halves away from zero: -45 ticks at 1/90000 are -0.5 ms and
  // give -1. The negation cannot overflow, since INT64_MIN is kNoTime and has already returned.
  if (ticks < 0) return -ticks_to_ms(-ticks, base);
  // round(n / d) with halves up, for n >= 0: floor((2n + d) / 2d).
  const __int128 scaled = static_cast<__int128>(ticks) * base.num * kMillisecondsPerSecond;
  // 45 ticks at 1/90000 make scaled 45000, and (90000 + 90000) / 180000 = 1. The 128-bit products
  // hold tick counts that would overflow 64 bits once multiplied by 1000.
  return static_cast<int64_t>((2 * scaled + base.den) / (2 * static_cast<__int128>(base.den)));
}

int64_t seconds_text_to_ms(const std::string& seconds) {
  if (seconds.empty() || seconds == "N/A") return 0;
  // The sign is taken off first because "-0" parses to plain 0: "-0.5" would otherwise lose it and
  // come out as 500 instead of -500.
  const bool negative = seconds.front() == '-';
  const std::string digits = negative ? seconds.substr(1) : seconds;
  const size_t point = digits.find('.');
  int64_t microseconds =
      std::strtoll(digits.substr(0, point).c_str(), nullptr, 10) * kMicrosecondsPerSecond;
  if (point != std::string::npos) {
    std::string fraction = digits.substr(point + 1, 6);
    // Padding gives each digit its place value: "5" becomes 500000 microseconds, not 5.
    fraction.resize(6, '0');
    microseconds += std::strtoll(fraction.c_str(), nullptr, 10);
  }
  // The value is not negative here, so the division truncates toward zero for both signs. Whole
  // numbers throughout keep a binary fraction from falling just under a millisecond.
  const int64_t ms = microseconds / kMicrosecondsPerMillisecond;
  return negative ? -ms : ms;
}

bool ffprobe_opens(const std::string& path) {
  int status = 0;
  run("ffprobe -v quiet " + shell_quote(path), &status);
  return status == 0;
}

nlohmann::json ffprobe_json(const std::string& arguments, const std::string& path) {
  const std::string text = run("ffprobe -v error -of json " + arguments + " " + shell_quote(path));
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends as the empty one.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

int64_t integer_field(const nlohmann::json& object, const std::string& key, int64_t missing) {
  const auto found = object.find(key);
  if (found == object.end()) return missing;
  if (found->is_number_integer()) return found->get<int64_t>();
  if (!found->is_string()) return missing;
  const std::string text = found->get<std::string>();
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be a number: "48000" is read, while "", "N/A" and "12x" give missing.
  return end == text.c_str() || *end != '\0' ? missing : value;
}

std::string text_field(const nlohmann::json& object, const std::string& key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

std::vector<Stream> read_streams(const std::string& path, const std::string& selector) {
  const nlohmann::json reading = ffprobe_json(
      selection(selector) + "-show_entries stream=index,codec_type,codec_name,time_base", path);
  std::vector<Stream> streams;
  for (const nlohmann::json& entry : reading.value("streams", nlohmann::json::array())) {
    streams.push_back({static_cast<int>(integer_field(entry, "index", -1)),
                       text_field(entry, "codec_type"), text_field(entry, "codec_name"),
                       time_base_of(text_field(entry, "time_base"))});
  }
  return streams;
}

TimeBase time_base(const std::string& path, const std::string& selector) {
  const std::vector<Stream> streams = read_streams(path, selector);
  return streams.empty() ? TimeBase{0, 1} : streams.front().time_base;
}

nlohmann::json read_format(const std::string& path) {
  return ffprobe_json("-show_format", path).value("format", nlohmann::json::object());
}

int64_t duration_ms(const std::string& path) {
  return seconds_text_to_ms(text_field(read_format(path), "duration"));
}

int64_t file_start_ms(const std::string& path) {
  const std::string start = text_field(read_format(path), "start_time");
  // Rounded, where duration_ms truncates: a start of "1.400600" gives 1401. A text that is no
  // number, such as "N/A", gives 0.
  return start.empty() ? 0 : std::llround(std::strtod(start.c_str(), nullptr) * 1000.0);
}

int64_t input_end_ms(const std::string& path) {
  return file_start_ms(path) + duration_ms(path);
}

std::vector<Packet> read_packets(const std::string& path, const std::string& selector,
                                 Payload payload) {
  // The hash is asked for only on demand; otherwise Packet::hash stays empty.
  const bool hashed = payload == Payload::kHashed;
  const nlohmann::json reading =
      ffprobe_json(selection(selector) + (hashed ? "-show_data_hash md5 " : "") +
                       "-show_entries packet=stream_index,pts,dts,duration,size,flags" +
                       (hashed ? ",data_hash" : ""),
                   path);
  std::vector<Packet> packets;
  for (const nlohmann::json& entry : reading.value("packets", nlohmann::json::array())) {
    Packet packet;
    packet.stream = static_cast<int>(integer_field(entry, "stream_index", -1));
    // An absent time must not become 0, which is a real timestamp.
    packet.pts = integer_field(entry, "pts", kNoTime);
    packet.dts = integer_field(entry, "dts", kNoTime);
    packet.duration = integer_field(entry, "duration", 0);
    packet.size = integer_field(entry, "size", 0);
    packet.key = text_field(entry, "flags").find('K') != std::string::npos;
    packet.hash = text_field(entry, "data_hash");
    packets.push_back(packet);
  }
  return packets;
}

// One time base, that of the first stream picked, serves all packets, so the selector should pick
// a single stream.
std::vector<int64_t> keyframes_ms(const std::string& path, const std::string& selector) {
  const TimeBase base = time_base(path, selector);
  std::vector<int64_t> times;
  for (const Packet& packet : read_packets(path, selector)) {
    if (packet.key && packet.pts != kNoTime) times.push_back(ticks_to_ms(packet.pts, base));
  }
  return times;
}

int64_t decoded_frames(const std::string& path, const std::string& selector) {
  const nlohmann::json reading = ffprobe_json(
      "-count_frames " + selection(selector) + "-show_entries stream=nb_read_frames", path);
  const nlohmann::json streams = reading.value("streams", nlohmann::json::array());
  return streams.empty() ? -1 : integer_field(streams.front(), "nb_read_frames", -1);
}

int64_t packets_end_ms(const std::string& path) {
  std::vector<TimeBase> bases;
  for (const Stream& stream : read_streams(path)) {
    // The table is indexed by stream number; a number that is skipped keeps the default base {0,
    // 1}.
    if (stream.index >= static_cast<int>(bases.size())) bases.resize(stream.index + 1);
    bases[stream.index] = stream.time_base;
  }
  int64_t end_ms = kNoTime;
  for (const Packet& packet : read_packets(path)) {
    // A missing pts is ruled out before the sum below, since INT64_MIN plus a duration would no
    // longer equal kNoTime.
    if (packet.pts == kNoTime || packet.stream < 0 ||
        packet.stream >= static_cast<int>(bases.size())) {
      continue;
    }
    // kNoTime is the smallest int64_t, so the first real end replaces it without a special case.
    end_ms = std::max(end_ms, ticks_to_ms(packet.pts + packet.duration, bases[packet.stream]));
  }
  return end_ms;
}

}  // namespace testing_support
