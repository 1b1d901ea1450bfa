/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The tests' one independent reading of media files: ffprobe's JSON writer,
// parsed with nlohmann-json, and the few records the tests compare.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

// A timestamp that ffprobe does not give (it prints none for "N/A").
constexpr int64_t kNoTime = INT64_MIN;

struct TimeBase {
  int64_t num = 0;
  int64_t den = 1;
};

// ticks of base in milliseconds, rounded to nearest with halves away from
// zero, as the library rounds; kNoTime stays kNoTime.
int64_t ticks_to_ms(int64_t ticks, TimeBase base);

// ffprobe's "S.UUUUUU" seconds text in milliseconds, truncated toward zero;
// 0 for an empty text.
int64_t seconds_text_to_ms(const std::string& seconds);

// Whether ffprobe opens path and reads its stream information (exit status
// 0).
bool ffprobe_opens(const std::string& path);

// "ffprobe -v error -of json <arguments> path", parsed; an empty object when
// ffprobe fails or prints nothing.
nlohmann::json ffprobe_json(const std::string& arguments, const std::string& path);

// A number ffprobe prints as a JSON number or as a text ("sample_rate",
// "size"); `missing` when the field is absent or not a number.
int64_t integer_field(const nlohmann::json& object, const std::string& key, int64_t missing = 0);
// A text field; "" when absent.
std::string text_field(const nlohmann::json& object, const std::string& key);

struct Stream {
  int index = -1;
  std::string codec_type;
  std::string codec_name;
  TimeBase time_base;
};

// The streams of path, or those `selector` picks ("v:0", "a", "1"), in file
// order.
std::vector<Stream> read_streams(const std::string& path, const std::string& selector = "");

// The time base of the stream `selector` picks; {0, 1} when there is none.
TimeBase time_base(const std::string& path, const std::string& selector);

// ffprobe's -show_format object: format_name, start_time, duration, tags ...
nlohmann::json read_format(const std::string& path);

// The file's duration in milliseconds, truncated, as total_ms reports it.
int64_t duration_ms(const std::string& path);

// Where the file starts on the input's own timestamp scale: its start time
// rounded to the millisecond, the file clock's zero.
int64_t file_start_ms(const std::string& path);

// The input's end on its own timestamp scale, as a cut settles it: its start
// time rounded to milliseconds plus its duration truncated to milliseconds.
int64_t input_end_ms(const std::string& path);

struct Packet {
  int stream = -1;
  int64_t pts = kNoTime;  // in the stream's time base
  int64_t dts = kNoTime;
  int64_t duration = 0;
  int64_t size = 0;
  bool key = false;
  std::string hash;  // MD5 of the payload, when asked for
};

enum class Payload { kNotHashed, kHashed };

// Every packet of path, or of the streams `selector` picks, in file order.
std::vector<Packet> read_packets(const std::string& path, const std::string& selector = "",
                                 Payload payload = Payload::kNotHashed);

// Where the input's packets really end: the latest pts + duration of any
// stream, in milliseconds, whatever its container states; kNoTime without
// a timed packet.
int64_t packets_end_ms(const std::string& path);

// The key packets' pts of one stream in milliseconds, in file order, those
// without a pts left out.
std::vector<int64_t> keyframes_ms(const std::string& path, const std::string& selector);

// The frames ffprobe decodes from one stream (-count_frames).
int64_t decoded_frames(const std::string& path, const std::string& selector);

}  // namespace testing_support
