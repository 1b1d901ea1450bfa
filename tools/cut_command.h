/* SPDX-License-Identifier: LGPL-2.1-or-later */
// `videocut cut`: the ranges a command line asks for, cut each into its own
// file or joined into one.
#pragma once

#include <optional>
#include <string>

#include "command_line.h"
#include "cut_jobs.h"

namespace videocut_tool {

class ProgressReport;

// How the cutting commands show and tell: --dry-run, --json, -nostats and
// -progress (opened into *report); nothing with *error for a bad choice.
std::optional<JobSettings> job_settings(const Arguments& arguments, ProgressReport* report,
                                        std::string* error);

// Returns the command's exit code (exit_codes.h).
int cut_command(const Arguments& arguments);

}  // namespace videocut_tool
