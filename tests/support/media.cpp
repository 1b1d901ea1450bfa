#include "support/media.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/run.h"

namespace fs = std::filesystem;

namespace testing_support {

std::string fixture(const std::string& name, const std::string& arguments) {
  const fs::path path = fs::path(VIDEOCUT_FIXTURE_DIR) / name;
  if (fs::exists(path)) return path.string();
  fs::create_directories(path.parent_path());
  // Made under a private name and renamed, so a parallel reader never sees
  // half a file.
  const fs::path partial =
      path.parent_path() / (std::to_string(getpid()) + ".partial." + path.filename().string());
  int status = 0;
  const std::string output = run(
      "ffmpeg -nostdin -y -v error " + arguments + " " + shell_quote(partial.string()) + " 2>&1",
      &status);
  if (status != 0) throw std::runtime_error("cannot make fixture " + name + ": " + output);
  // The first maker wins: a link never replaces a file that stands, so a
  // test that already read the fixture (Matroska gets a new random id each
  // time) never sees it change under it.
  const bool linked = ::link(partial.c_str(), path.c_str()) == 0;
  fs::remove(partial);
  if (!linked && !fs::exists(path)) throw std::runtime_error("cannot store fixture " + name);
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

}  // namespace testing_support
