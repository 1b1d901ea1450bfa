// SPDX-License-Identifier: LGPL-2.1-or-later
#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "cut_runner.h"
#include "exit_codes.h"
#include "time_text.h"

extern "C" {
#include <libavutil/log.h>
}

namespace videocut_tool {
namespace {

struct OptionSpec {
  const char* name;   // the long name, also the key the value is kept under
  const char* alias;  // a short or ffmpeg-style spelling, or nullptr
  bool takes_value;
  unsigned commands;
};

constexpr OptionSpec kOptions[] = {
    {"--help", "-h", false, kAll},
    {"--verbose", "-v", false, kAll},
    {"--pretty", nullptr, false, kProbe},
    {"--json", nullptr, false, kKeyframes | kCut},
    {"--input-clock", nullptr, false, kKeyframes | kCut},
    {"--from", "-ss", true, kKeyframes | kCut},
    {"--to", "-to", true, kKeyframes | kCut},
    {"--duration", "-t", true, kCut},
    {"--range", nullptr, true, kCut},
    {"--join", nullptr, false, kCut},
    {"--dry-run", nullptr, false, kCut},
    {"--overwrite", "-y", false, kCut},
    {"--no-overwrite", "-n", false, kCut},
};

const OptionSpec* find_option(const std::string& name) {
  for (const OptionSpec& option : kOptions) {
    if (name == option.name || (option.alias != nullptr && name == option.alias)) return &option;
  }
  return nullptr;
}

}  // namespace

int usage_error(const std::string& message, const char* command) {
  std::fprintf(stderr, "videocut: %s (see 'videocut %s--help')\n", message.c_str(),
               command[0] ? (std::string(command) + " ").c_str() : "");
  return kExitUsage;
}

bool is_help(const std::string& argument) {
  return argument == "--help" || argument == "-h";
}

Arguments read_arguments(int argc, char** argv, unsigned command, std::string* error) {
  Arguments arguments;
  for (int i = 2; i < argc && error->empty(); ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      for (++i; i < argc; ++i) arguments.positional.push_back(argv[i]);
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') {
      arguments.positional.push_back(argument);
      continue;
    }
    const size_t equals = argument.rfind("--", 0) == 0 ? argument.find('=') : std::string::npos;
    const std::string name = argument.substr(0, equals);
    const OptionSpec* option = find_option(name);
    if (option == nullptr) {
      *error = "unknown option " + name;
    } else if ((option->commands & command) == 0) {
      *error = "this command does not take " + name;
    } else if (!option->takes_value) {
      if (equals != std::string::npos) *error = name + " takes no value";
      arguments.flags.insert(option->name);
    } else {
      std::string value;
      if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        *error = name + " needs a value";
        break;
      }
      if (std::strcmp(option->name, "--range") == 0) {
        arguments.ranges.push_back(value);
      } else {
        arguments.values[option->name] = value;
      }
    }
  }
  return arguments;
}

void quiet_ffmpeg_unless(bool verbose) {
  av_log_set_level(verbose ? AV_LOG_VERBOSE : AV_LOG_ERROR);
}

bool positional_count_is(const Arguments& arguments, size_t count, const char* what,
                         std::string* error) {
  if (arguments.positional.size() < count) {
    *error = std::string("missing ") + what;
  } else if (arguments.positional.size() > count) {
    *error = "unexpected argument '" + arguments.positional[count] + "' (only " + what + ")";
  }
  return error->empty();
}

Clock clock_for(const InputFacts& facts, const Arguments& arguments) {
  return Clock{arguments.has("--input-clock") ? 0 : facts.start_ms};
}

std::string span_text(const InputFacts& facts, const Clock& clock) {
  if (facts.duration_ms == kUnknown) return "";
  const int64_t begin = clock.tool_ms(facts.start_ms);
  return clock_text(begin) + "\u2013" + clock_text(begin + facts.duration_ms);
}

std::optional<OpenedInput> open_or_report(const std::string& path) {
  std::string reason;
  std::optional<OpenedInput> opened = open_input(path, &reason);
  if (!opened && !stopped()) {
    std::fprintf(stderr, "videocut: cannot open input %s: %s\n", path.c_str(), reason.c_str());
  }
  return opened;
}

std::optional<int64_t> time_argument(const Arguments& arguments, const char* name,
                                     std::string* error) {
  const std::optional<std::string> text = arguments.value(name);
  if (!text) return std::nullopt;
  const std::optional<int64_t> us = parse_time(*text);
  if (!us) *error = std::string("bad ") + name + " time '" + *text + "': " + kTimeRule;
  return us;
}

}  // namespace videocut_tool
