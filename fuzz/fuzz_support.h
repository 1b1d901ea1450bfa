/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What both fuzz targets share: a quiet FFmpeg with a sane allocation cap,
// a scratch file that holds the current input, and the check of a report.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace fuzz_support {

// Fuzzed sizes can ask FFmpeg for gigabytes; its allocator refuses beyond
// this, as it would on a host with little memory, and the demuxer fails.
constexpr size_t kMaxAllocation = 256u << 20;

inline void quiet_ffmpeg() {
  av_log_set_level(AV_LOG_QUIET);
  av_max_alloc(kMaxAllocation);
}

// A directory of this process only, under TMPDIR; the run script points
// TMPDIR at a directory of its own and deletes it when the run ends.
inline std::string scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  const std::string dir =
      std::string(base && *base ? base : "/tmp") + "/videocut-fuzz-" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
  return dir;
}

inline void write_input(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

// Every text the library returns must be one whole JSON object, whatever the
// input was.
inline bool is_json_object(const char* text) {
  const size_t length = std::strlen(text);
  return length >= 2 && text[0] == '{' && text[length - 1] == '}';
}

}  // namespace fuzz_support
