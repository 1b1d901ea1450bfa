// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/media.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/run.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// FNV-1a: the same number for the same text in every build.
std::string fingerprint(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char byte : text) hash = (hash ^ byte) * 1099511628211ull;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

// A fixture lives in a directory named for how it is made, so a fixture whose
// recipe changed is made again, also in a directory kept between runs and
// shared by several builds.
fs::path fixture_path(const std::string& name, const std::string& recipe) {
  const fs::path path = fs::path(VIDEOCUT_FIXTURE_DIR) / fingerprint(recipe) / name;
  fs::create_directories(path.parent_path());
  return path;
}

// A private name beside path for this process to make the file under.
fs::path partial_path(const fs::path& path) {
  return path.parent_path() / (std::to_string(getpid()) + ".partial." + path.filename().string());
}

// The one rule by which a made fixture becomes visible: it is made under a
// private name and then linked to its own. The first maker wins: a link never
// replaces a file that stands, so a test that already read the fixture
// (Matroska gets a new random id each time) never sees it change under it,
// and no reader ever sees half a file. The Python tests follow the same rule.
void publish(const fs::path& partial, const fs::path& path) {
  const bool linked = ::link(partial.c_str(), path.c_str()) == 0;
  fs::remove(partial);
  if (!linked && !fs::exists(path))
    throw std::runtime_error("cannot store fixture " + path.string());
}

}  // namespace

std::string fixture(const std::string& name, const std::string& arguments) {
  const fs::path path = fixture_path(name, arguments);
  if (fs::exists(path)) return path.string();
  const fs::path partial = partial_path(path);
  int status = 0;
  const std::string output = run(
      "ffmpeg -nostdin -y -v error " + arguments + " " + shell_quote(partial.string()) + " 2>&1",
      &status);
  if (status != 0) throw std::runtime_error("cannot make fixture " + name + ": " + output);
  publish(partial, path);
  return path.string();
}

std::string text_fixture(const std::string& name, const std::string& text) {
  const fs::path path = fixture_path(name, text);
  if (fs::exists(path)) return path.string();
  const fs::path partial = partial_path(path);
  write_file(partial.string(), text);
  publish(partial, path);
  return path.string();
}

std::string scratch_dir(const std::string& test_name) {
  const fs::path dir = fs::path(VIDEOCUT_SCRATCH_DIR) / test_name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

std::string h264_aac_inputs(int seconds) {
  const std::string duration = std::to_string(seconds);
  return "-f lavfi -i testsrc=size=320x240:rate=25:duration=" + duration +
         " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + duration;
}

std::string h264_aac_codecs() {
  return "-c:v libx264 -preset ultrafast -bf 2 -g 50 -keyint_min 50 -sc_threshold 0 "
         "-pix_fmt yuv420p -c:a aac -ac 2 -b:a 64k";
}

std::string h264_aac_mp4() {
  return fixture("h264_aac_24s.mp4", h264_aac_inputs(24) + " " + h264_aac_codecs());
}

std::string h264_aac_mkv() {
  return fixture("h264_aac_24s.mkv", h264_aac_inputs(24) + " " + h264_aac_codecs());
}

std::string h264_aac_ts() {
  return fixture("h264_aac_24s.ts", h264_aac_inputs(24) + " " + h264_aac_codecs());
}

std::string rotated_fixture(const std::string& name, const std::string& upright) {
  std::string bytes = file_text(upright);
  const size_t tkhd = bytes.find("tkhd");
  if (tkhd == std::string::npos) throw std::runtime_error("no track header in " + upright);
  // After the box type: version and flags, then 20 bytes of times and ids
  // (32 in version 1), 8 reserved, 8 of layer, group and volume, the
  // matrix, and the width and height (16.16).
  const size_t matrix_at = tkhd + 4 + 4 + (bytes[tkhd + 4] == 1 ? 32 : 20) + 8 + 8;
  const auto word = [&bytes](size_t at) {
    uint32_t value = 0;
    for (int b = 0; b < 4; ++b) value = (value << 8) | static_cast<unsigned char>(bytes[at + b]);
    return value;
  };
  const uint32_t height = word(matrix_at + 9 * 4 + 4);
  // x' = -y + height, y' = x: 90 degrees clockwise, kept on the picture.
  const uint32_t matrix[9] = {0,      0x10000, 0,         static_cast<uint32_t>(-0x10000), 0, 0,
                              height, 0,       0x40000000};
  for (int i = 0; i < 9; ++i) {
    for (int b = 0; b < 4; ++b) {
      bytes[matrix_at + i * 4 + b] = static_cast<char>(matrix[i] >> (24 - 8 * b));
    }
  }
  return text_fixture(name, bytes);
}

std::string hevc_main10_hvc1_mp4() {
  return fixture(
      "exact_hevc_main10_6s.mp4",
      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=6"
      " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6"
      " -c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1"
      " -x265-params keyint=50:min-keyint=50:scenecut=0:open-gop=0:log-level=error -c:a aac");
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int64_t size_on_disk(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

void concatenate(const std::vector<std::string>& parts, const std::string& out) {
  std::ofstream joined(out, std::ios::binary | std::ios::trunc);
  for (const std::string& part : parts) {
    std::ifstream in(part, std::ios::binary);
    joined << in.rdbuf();
  }
}

}  // namespace testing_support
