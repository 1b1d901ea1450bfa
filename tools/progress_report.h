/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Progress for scripts, as ffmpeg's -progress writes it: blocks of
// key=value lines, each ending with progress=continue and the last with
// progress=end; or one JSON object a line (--progress-json).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace videocut_tool {

// Where -progress sends its blocks: pipe:1 (stdout), pipe:2 (stderr), or a
// file that is created or replaced.
class ProgressReport {
 public:
  ProgressReport() = default;
  ~ProgressReport();
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  // False with *reason when the target cannot be opened.
  bool open(const std::string& target, bool json_lines, std::string* reason);
  bool is_open() const { return stream_ != nullptr; }
  bool goes_to_stdout() const { return stream_ == stdout; }

  struct Totals {
    int64_t out_time_ms = 0;        // the length of output written so far, all cuts together
    int64_t total_size_bytes = -1;  // -1 when not known
    double speed = 0.0;             // output time per wall-clock time
  };
  // Writes a block when the last is older than the period, or when final.
  void update(const Totals& totals, int64_t now_us, bool final);

 private:
  void write_block(const Totals& totals, bool final);

  FILE* stream_ = nullptr;
  bool owned_ = false;
  bool json_lines_ = false;
  bool ended_ = false;
  int64_t last_block_us_ = -1;
};

}  // namespace videocut_tool
