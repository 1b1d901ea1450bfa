/* SPDX-License-Identifier: LGPL-2.1-or-later */
// `videocut cut`: the ranges a command line asks for, the checks before
// anything is written, the cuts into partial files, joins and dry runs, and
// what each outcome says.
#pragma once

#include "command_line.h"

namespace videocut_tool {

// Returns the command's exit code (exit_codes.h).
int cut_command(const Arguments& arguments);

}  // namespace videocut_tool
