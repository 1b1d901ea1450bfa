// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/run.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace testing_support {

std::string run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  std::array<char, 4096> chunk;
  size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
  const int result = pclose(pipe);
  // A command ended by a signal has no exit status and reports -1, as a failed popen does.
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

// A quote can't be escaped inside single quotes, so it closes them, adds an escaped one and
// reopens them: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace testing_support
