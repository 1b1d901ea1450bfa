/* SPDX-License-Identifier: LGPL-2.1-or-later */
// `videocut batch JOBS`: a table of cuts, run on the library's slots.
#pragma once

#include "command_line.h"

namespace videocut_tool {

// Returns the highest exit code of its jobs (exit_codes.h).
int batch_command(const Arguments& arguments);

}  // namespace videocut_tool
