// Running outside programs (ffmpeg, ffprobe) from tests.
#pragma once

#include <string>

namespace testing_support {

// Runs a shell command; returns its standard output. *status gets the exit
// status when given.
std::string run(const std::string& command, int* status = nullptr);

// Quotes a text for the shell.
std::string shell_quote(const std::string& text);

// ffprobe's -of flat reading of path with the given selection arguments,
// e.g. "-show_streams" or "-show_entries packet=pts,flags -select_streams v:0".
std::string ffprobe(const std::string& arguments, const std::string& path);

}  // namespace testing_support
