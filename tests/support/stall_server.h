/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Starts tests/support/stall_server.py: a server on 127.0.0.1 that never
// answers, answers in part, drips, serves a file, streams for ever or never
// reads. It stops when this object goes, and by itself after its lifetime.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class StallServer {
 public:
  StallServer(const std::string& mode, int lifetime_seconds, const std::string& file = "") {
    int to_server[2], from_server[2];
    if (pipe(to_server) != 0 || pipe(from_server) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_server[1]);
    posix_spawn_file_actions_addclose(&actions, from_server[0]);
    std::vector<std::string> arguments = {VIDEOCUT_TEST_PYTHON3, VIDEOCUT_STALL_SERVER, mode,
                                          std::to_string(lifetime_seconds)};
    if (!file.empty()) arguments.push_back(file);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_server[0]);
    close(from_server[1]);
    stdin_ = to_server[1];
    FILE* output = fdopen(from_server[0], "r");
    if (output != nullptr && std::fscanf(output, "%d", &port_) != 1) port_ = -1;
    if (output != nullptr) std::fclose(output);
  }
  StallServer(const StallServer&) = delete;
  StallServer& operator=(const StallServer&) = delete;
  ~StallServer() {
    if (stdin_ >= 0) close(stdin_);  // the server sees its input end and exits
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& name) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = -1;
};

}  // namespace testing_support
