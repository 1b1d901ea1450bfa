/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The tool's help texts: `videocut --help`, each command's --help, and all of
// them at once for the manual page.
#pragma once

namespace videocut_tool {

extern const char* const kMainHelp;
extern const char* const kProbeHelp;
extern const char* const kKeyframesHelp;
extern const char* const kCutHelp;
extern const char* const kBatchHelp;
extern const char* const kVersionHelp;

}  // namespace videocut_tool
