/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A batch's table of jobs: CSV with the header input,output,from,to[,options]
// or JSON lines with those keys (or one JSON array of such objects), told apart by the file's
// extension (.csv, .jsonl, .json) or else by its first character. Times are written as on the
// command line; options is a JSON object ({"streams":["v","a"], "clock":"input","overwrite":true}).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "time_text.h"

namespace videocut_tool {

struct TableRow {
  int line = 0;  // where it stands in the file, for messages
  std::string input;
  std::string output;
  TimeRange range;
  json options = json::object();
  std::string error;  // why the row is not a job; the rest is then unset
};

// The rows of the table text; nothing with *error when the text as a whole
// is not a table (no header, not CSV or JSON lines).
std::optional<std::vector<TableRow>> read_job_table(const std::string& text,
                                                    const std::string& name, std::string* error);

}  // namespace videocut_tool
