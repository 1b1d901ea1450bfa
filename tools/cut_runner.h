// Runs one or more cuts through the library's four session slots, shows
// their progress and reports each outcome.
#pragma once

#include <string>
#include <vector>

#include "time_text.h"

namespace videocut_tool {

struct CutRequest {
  std::string in_path;
  std::string out_path;
  TimeRange range;
};

struct CutOptions {
  bool json = false;  // print the library's result text for each cut on stdout
};

// Runs every request, at most four at a time, the rest queued in order.
// SIGINT and SIGTERM cancel every running cut and leave no partial output.
// Returns an exit code from exit_codes.h: the highest among the cuts.
int run_cuts(const std::vector<CutRequest>& requests, const CutOptions& options);

// OUT's name numbered for the n-th of several ranges: out.mp4 -> out-2.mp4.
std::string numbered_output(const std::string& out_path, int number);

}  // namespace videocut_tool
