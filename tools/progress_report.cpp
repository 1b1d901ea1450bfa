// SPDX-License-Identifier: LGPL-2.1-or-later
#include "progress_report.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cut_runner.h"
#include "time_text.h"

namespace videocut_tool {
namespace {

// ffmpeg's default -stats_period.
constexpr int64_t kBlockPeriodUs = 500 * 1000;

// HH:MM:SS.microseconds, as ffmpeg writes out_time.
std::string out_time_text(int64_t ms) {
  // A negative length counts as zero, since / and % on a negative number would put minus signs
  // inside the fields.
  if (ms < 0) ms = 0;
  const int64_t us = ms * kUsPerMs;
  char text[48];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%06" PRId64,
                us / 3600000000, us / 60000000 % 60, us / 1000000 % 60, us % 1000000);
  return text;
}

}  // namespace

// Only a stream that open() got from fopen is closed here; stdout and stderr belong to the process
// and may still be written to.
ProgressReport::~ProgressReport() {
  if (owned_) std::fclose(stream_);
}

bool ProgressReport::open(const std::string& target, bool json_lines, std::string* reason) {
  json_lines_ = json_lines;
  if (target == "pipe:1" || target == "pipe:" || target == "-") {
    stream_ = stdout;
    return true;
  }
  if (target == "pipe:2") {
    stream_ = stderr;
    return true;
  }
  const std::string path = target.rfind("file:", 0) == 0 ? target.substr(5) : target;
  stream_ = std::fopen(path.c_str(), "w");
  if (stream_ == nullptr) {
    *reason = std::strerror(errno);
    return false;
  }
  // Set only once fopen has succeeded, so the destructor never closes a null stream.
  owned_ = true;
  return true;
}

void ProgressReport::update(const Totals& totals, int64_t now_us, bool final) {
  // Nothing may follow the final block: a reader takes progress=end as the last one, so later
  // calls are dropped.
  if (stream_ == nullptr || ended_) return;
  // last_block_us_ starts at -1, so the first update is written at once. After a block at 1000000,
  // an update at 1400000 is dropped and one at 1500000 is written; a final one skips the wait.
  if (!final && last_block_us_ >= 0 && now_us - last_block_us_ < kBlockPeriodUs) return;
  last_block_us_ = now_us;
  write_block(totals, final);
  ended_ = final;
}

void ProgressReport::write_block(const Totals& totals, bool final) {
  // ffmpeg's out_time_ms has always been microseconds, like out_time_us;
  // scripts read it so.
  const int64_t out_time_us = totals.out_time_ms * kUsPerMs;
  const char* state = final ? "end" : "continue";
  if (json_lines_) {
    // Here out_time_ms is true milliseconds, unlike the key of that name in the text form: 1500
    // here is 1500000 there. An unknown size stays -1 instead of N/A. The ordered type keeps the
    // keys in the order given.
    nlohmann::ordered_json line = {{"out_time_ms", totals.out_time_ms},
                                   {"out_time", out_time_text(totals.out_time_ms)},
                                   {"total_size", totals.total_size_bytes},
                                   {"speed", totals.speed},
                                   {"progress", state}};
    std::fprintf(stream_, "%s\n", line.dump().c_str());
  } else {
    if (totals.total_size_bytes >= 0) {
      std::fprintf(stream_, "total_size=%" PRId64 "\n", totals.total_size_bytes);
    } else {
      std::fprintf(stream_, "total_size=N/A\n");
    }
    std::fprintf(stream_, "out_time_us=%" PRId64 "\nout_time_ms=%" PRId64 "\nout_time=%s\n",
                 out_time_us, out_time_us, out_time_text(totals.out_time_ms).c_str());
    if (totals.speed > 0) {
      std::fprintf(stream_, "speed=%.3gx\n", totals.speed);
    } else {
      std::fprintf(stream_, "speed=N/A\n");
    }
    std::fprintf(stream_, "progress=%s\n", state);
  }
  flush_or_stop(stream_);
}

}  // namespace videocut_tool
