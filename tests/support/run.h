/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Running outside programs (ffmpeg, md5sum) from tests.
#pragma once

#include <string>

namespace testing_support {

// Runs a shell command; returns its standard output. *status gets the exit
// status when given.
std::string run(const std::string& command, int* status = nullptr);

// Quotes a text for the shell.
std::string shell_quote(const std::string& text);

}  // namespace testing_support
