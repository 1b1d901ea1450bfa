// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/exact_media.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/ffprobe.h"
#include "support/media.h"
#include "support/run.h"

namespace testing_support {
namespace {

const char* const kColours =
    " -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv";

}  // namespace

std::string h264_high_mp4() {
  return fixture("exact_h264_high_10s.mp4",
                 std::string("-f lavfi -i testsrc2=size=320x240:rate=25:duration=10"
                             " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10"
                             " -c:v libx264 -profile:v high -bf 3 -g 50 -keyint_min 50"
                             " -sc_threshold 0 -pix_fmt yuv420p") +
                     kColours + " -c:a aac");
}

std::string h264_open_gop_mkv() {
  return fixture("exact_h264_open_gop_10s.mkv",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=10"
                 " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10"
                 " -c:v libx264 -bf 3 -g 50 -keyint_min 50 -sc_threshold 0"
                 " -x264-params open-gop=1 -c:a aac");
}

std::string mpeg2_closed_ts() {
  return fixture("exact_mpeg2_closed_6s.ts",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                 " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6"
                 " -c:v mpeg2video -g 50 -bf 2 -b:v 2M -flags +cgop -sc_threshold 1000000000"
                 " -c:a mp2");
}

std::string vp9_webm() {
  return fixture("exact_vp9_6s.webm",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
                 " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 50 -keyint_min 50");
}

std::string decode_errors(const std::string& path) {
  int status = 0;
  const std::string text =
      run("ffmpeg -v error -xerror -i " + shell_quote(path) + " -f null - 2>&1", &status);
  return status == 0 ? text : "exit " + std::to_string(status) + ": " + text;
}

bool has_openh264() {
  int status = 0;
  run("gst-inspect-1.0 openh264dec >/dev/null 2>&1", &status);
  return status == 0;
}

int64_t openh264_pictures(const std::string& path, const char* demuxer) {
  int status = 0;
  const std::string text =
      run("gst-launch-1.0 -v filesrc location=" + shell_quote(path) + " ! " + demuxer +
              " ! h264parse ! openh264dec ! identity silent=false ! fakesink"
              " sync=false 2>&1",
          &status);
  if (status != 0) return -1;
  int64_t count = 0;
  for (size_t at = text.find("chain"); at != std::string::npos; at = text.find("chain", at + 1)) {
    ++count;
  }
  return count;
}

double first_frame_seconds(const std::string& path, const std::string& selector) {
  const nlohmann::json frames = ffprobe_json(
      "-select_streams " + selector + " -read_intervals %+4 -show_entries frame=pts_time", path);
  double first = -1.0;
  for (const nlohmann::json& frame : frames.value("frames", nlohmann::json::array())) {
    if (!frame.contains("pts_time")) continue;
    const double time = std::strtod(frame["pts_time"].get<std::string>().c_str(), nullptr);
    if (first < 0.0 || time < first) first = time;
  }
  return first;
}

}  // namespace testing_support
