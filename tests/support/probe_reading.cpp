/*
 * Builds the JSON text expected of a media probe from ffprobe's own output, and lets python3 judge
 * whether a text is a JSON object. The key=value lines ffprobe prints become a map, looked up by
 * full dotted keys that hold a position, such as streams.stream.0.width. Missing values turn into
 * empty text or 0 rather than errors. Times stay in integer arithmetic, truncated to milliseconds
 * for the duration and rounded for packet times.
 */
#include "support/probe_reading.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/run.h"

namespace testing_support {

namespace {

constexpr size_t kMaxListedKeyframes = 512;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kMillisecondsPerSecond = 1000;

// ffprobe's "-of flat" output: one key=value per line, strings quoted.
using FlatFields = std::map<std::string, std::string>;

// Splits at the first '=', so a value may hold more of them, and drops one pair of outer quotes
// without undoing escapes inside. A repeated key keeps its last value.
FlatFields read_flat(const std::string& output) {
  FlatFields fields;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    fields[line.substr(0, equals)] = value;
  }
  return fields;
}

std::string field(const FlatFields& fields, const std::string& key) {
  const auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

// Absent fields and "N/A" read as 0, as the probe prints empty fields.
long long integer_field(const FlatFields& fields, const std::string& key) {
  const std::string value = field(fields, key);
  if (value.empty() || value == "N/A") return 0;
  return std::strtoll(value.c_str(), nullptr, 10);
}

struct Fraction {
  long long num = 0;
  long long den = 0;
};

// strtoll stops at the slash, so "30000/1001" gives 30000 and 1001; a text without a slash gives
// 0/0.
Fraction fraction_field(const FlatFields& fields, const std::string& key) {
  const std::string value = field(fields, key);
  const size_t slash = value.find('/');
  if (slash == std::string::npos) return {};
  return {std::strtoll(value.c_str(), nullptr, 10),
          std::strtoll(value.c_str() + slash + 1, nullptr, 10)};
}

std::string type_word(const std::string& codec_type) {
  if (codec_type == "video" || codec_type == "audio" || codec_type == "subtitle") {
    return codec_type;
  }
  return "other";
}

std::string stream_entry(const FlatFields& streams, int index) {
  const std::string prefix = "streams.stream." + std::to_string(index) + ".";
  const Fraction rate = fraction_field(streams, prefix + "avg_frame_rate");
  // A rate of "0/0" must not reach the division; 30000/1001 is printed below as 29.970.
  const double fps = rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 0.0;
  char entry[512];
  std::snprintf(
      entry, sizeof entry,
      "{\"index\":%d,\"type\":\"%s\",\"codec\":\"%s\",\"width\":%lld,\"height\":%lld,"
      "\"fps\":%.3f,\"channels\":%lld,\"sample_rate\":%lld,\"bitrate\":%lld}",
      index, type_word(field(streams, prefix + "codec_type")).c_str(),
      field(streams, prefix + "codec_name").c_str(), integer_field(streams, prefix + "width"),
      integer_field(streams, prefix + "height"), fps, integer_field(streams, prefix + "channels"),
      integer_field(streams, prefix + "sample_rate"), integer_field(streams, prefix + "bit_rate"));
  return entry;
}

// ffprobe opening the file as the probe does, with libavformat's defaults:
// by default ffprobe scans every MPEG-TS program map while opening, which
// changes what stream-information reading sees (an AAC stream's bit rate,
// for one).
std::string read_as_opened(const std::string& arguments, const std::string& path) {
  return ffprobe("-scan_all_pmts 0 " + arguments, path);
}

bool has_video_stream(const std::string& path) {
  return !read_as_opened("-of flat -select_streams v:0 -show_entries stream=index", path).empty();
}

}  // namespace

// The sign is set aside first, as "-0" before the point would lose it: "-0.5" becomes 500000
// microseconds, then 500, then -500.
int64_t seconds_text_to_ms(const std::string& seconds) {
  if (seconds.empty() || seconds == "N/A") return 0;
  const bool negative = seconds.front() == '-';
  const std::string digits = negative ? seconds.substr(1) : seconds;
  const size_t point = digits.find('.');
  int64_t microseconds =
      std::strtoll(digits.substr(0, point).c_str(), nullptr, 10) * kMicrosecondsPerSecond;
  if (point != std::string::npos) {
    std::string fraction = digits.substr(point + 1, 6);
    // Pads the fraction to microseconds: "5" must count as 500000, not 5.
    fraction.resize(6, '0');
    microseconds += std::strtoll(fraction.c_str(), nullptr, 10);
  }
  const int64_t ms = microseconds / kMicrosecondsPerMillisecond;
  return negative ? -ms : ms;
}

// den must be positive. One tick of 1/2000 s is scaled to 1000, and (2000 + 2000) / 4000 gives 1
// ms; -1 tick gives -1.
int64_t ticks_to_ms(int64_t ticks, int64_t num, int64_t den) {
  // Integer division truncates, which equals the floor below only for values that aren't negative,
  // so negative ticks are mirrored.
  if (ticks < 0) return -ticks_to_ms(-ticks, num, den);
  // round(n / d) with halves up, for n >= 0: floor((2n + d) / 2d).
  const __int128 scaled = static_cast<__int128>(ticks) * num * kMillisecondsPerSecond;
  // The 128-bit product keeps large tick counts from overflowing before the division.
  return static_cast<int64_t>((2 * scaled + den) / (2 * static_cast<__int128>(den)));
}

std::vector<int64_t> ffprobe_keyframes_ms(const std::string& path, const std::string& stream) {
  const FlatFields base = read_flat(read_as_opened(
      "-of flat -select_streams " + stream + " -show_entries stream=time_base", path));
  // The number in the key is the position in ffprobe's output, so the one selected stream is 0
  // whatever its index in the file.
  const Fraction time_base = fraction_field(base, "streams.stream.0.time_base");
  const FlatFields packets = read_flat(read_as_opened(
      "-of flat -select_streams " + stream + " -show_entries packet=pts,flags", path));
  std::vector<int64_t> times;
  for (int i = 0;; ++i) {
    const std::string prefix = "packets.packet." + std::to_string(i) + ".";
    // A missing flags key marks the end of the packets; those skipped below still take up a
    // number.
    if (!packets.count(prefix + "flags")) break;
    const std::string pts = field(packets, prefix + "pts");
    if (field(packets, prefix + "flags").find('K') == std::string::npos || pts == "N/A") continue;
    times.push_back(
        ticks_to_ms(std::strtoll(pts.c_str(), nullptr, 10), time_base.num, time_base.den));
  }
  return times;
}

// The text says ok whatever ffprobe prints, so path must name a file the probe should accept.
std::string expected_probe_text(const std::string& path) {
  const FlatFields format =
      read_flat(read_as_opened("-of flat -show_entries format=duration,format_name", path));
  const FlatFields streams = read_flat(read_as_opened(
      "-of flat -show_entries "
      "stream=index,codec_type,codec_name,width,height,avg_frame_rate,channels,sample_rate,"
      "bit_rate",
      path));
  std::string text = "{\"ok\":true,\"duration_ms\":" +
                     std::to_string(seconds_text_to_ms(field(format, "format.duration"))) +
                     ",\"format\":\"" + field(format, "format.format_name") + "\",\"streams\":[";
  for (int i = 0; streams.count("streams.stream." + std::to_string(i) + ".index"); ++i) {
    if (i > 0) text += ",";
    text += stream_entry(streams, i);
  }
  text += "],\"keyframes_ms\":[";
  if (has_video_stream(path)) {
    const std::vector<int64_t> times = ffprobe_keyframes_ms(path, "v:0");
    // The limit cuts only the listing; the packets have been read in full by then.
    for (size_t i = 0; i < times.size() && i < kMaxListedKeyframes; ++i) {
      if (i > 0) text += ",";
      text += std::to_string(times[i]);
    }
  }
  return text + "]}";
}

// An empty verdict means success, hence 'invalid' for an error without a message. The script exits
// with 0 even for bad JSON, so another status means the checker itself failed, and its error
// output becomes the reason. "[1]" gives 'not an object'.
std::string json_object_error(const std::string& text) {
  const std::string check =
      "import json, sys\n"
      "try:\n"
      "    value = json.loads(sys.stdin.buffer.read())\n"
      "except ValueError as error:\n"
      "    sys.stdout.write(str(error) or 'invalid'); sys.exit(0)\n"
      "sys.stdout.write('' if isinstance(value, dict) else 'not an object')\n";
  int status = 0;
  // printf '%s' passes percent signs and backslashes through unchanged, and the pipeline's status
  // is that of python3, its last command.
  const std::string verdict =
      run("printf '%s' " + shell_quote(text) + " | python3 -c " + shell_quote(check) + " 2>&1",
          &status);
  return status == 0 ? verdict : "checker failed: " + verdict;
}

}  // namespace testing_support
