/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The tool's exit codes; README.md lists them for users.
#pragma once

namespace videocut_tool {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;          // bad command line
constexpr int kExitInput = 2;          // the input cannot be opened or read
constexpr int kExitCutFailed = 3;      // a cut failed for any other reason
constexpr int kExitInterrupted = 130;  // SIGINT or SIGTERM: every cut cancelled

}  // namespace videocut_tool
