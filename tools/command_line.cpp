// SPDX-License-Identifier: LGPL-2.1-or-later
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exit_codes.h"
#include "time_text.h"
#include "videocut.h"

namespace videocut_tool {
namespace {

struct OptionSpec {
  const char* name;   // the long name, also the key the value is kept under
  const char* alias;  // a short or ffmpeg-style spelling, or nullptr
  bool takes_value;
  // A set of CommandMask bits; read_arguments refuses the option when the running command's bit is
  // missing.
  unsigned commands;
};

// The bits add up: 1 + 2 + 4 + 8 = 15 for the readers and 4 + 8 = 12 for the cutters.
constexpr unsigned kReaders = kProbe | kKeyframes | kCut | kBatch;
constexpr unsigned kCutters = kCut | kBatch;

// Whichever spelling is typed, the option is kept under its long name, so "-ss 5" is found as
// "--from". Code that asks Arguments for an alias finds nothing.
constexpr OptionSpec kOptions[] = {
    {"--help", "-h", false, kAll},
    {"--verbose", "-v", false, kReaders},
    {"--loglevel", "-loglevel", true, kReaders},
    {"--pretty", nullptr, false, kProbe},
    {"--json", nullptr, false, kKeyframes | kCutters},
    {"--input-clock", nullptr, false, kKeyframes | kCut},
    {"--from", "-ss", true, kKeyframes | kCut},
    {"--to", "-to", true, kKeyframes | kCut},
    {"--duration", "-t", true, kCut},
    {"--range", nullptr, true, kCut},
    {"--join", nullptr, false, kCut},
    {"--dry-run", nullptr, false, kCutters},
    {"--overwrite", "-y", false, kCutters},
    {"--no-overwrite", "-n", false, kCutters},
    {"--streams", nullptr, true, kCutters},
    {"--map", "-map", true, kCutters},
    {"--convert-subtitles", nullptr, false, kCutters},
    {"--exact", nullptr, false, kCut},
    {"--progress", "-progress", true, kCutters},
    {"--progress-json", nullptr, false, kCutters},
    {"--nostats", "-nostats", false, kCutters},
};

// ffmpeg's names for its log levels.
struct LogLevelName {
  const char* name;
  int level;
};
constexpr LogLevelName kLogLevels[] = {
    {"quiet", VIDEOCUT_LOG_QUIET},
    {"panic", 0},
    {"fatal", 8},
    {"error", VIDEOCUT_LOG_ERROR},
    {"warning", VIDEOCUT_LOG_WARNING},
    {"info", VIDEOCUT_LOG_INFO},
    {"verbose", VIDEOCUT_LOG_VERBOSE},
    {"debug", VIDEOCUT_LOG_DEBUG},
    {"trace", 56},
};

// An array rather than a pointer, so that sizeof less the final zero gives the prefix length, 2.
constexpr const char kOnlyInput[] = "0:";

// Matches whole names, without abbreviations. The pointer leads into the constant table, so it
// stays valid.
const OptionSpec* find_option(const std::string& name) {
  for (const OptionSpec& option : kOptions) {
    if (name == option.name || (option.alias != nullptr && name == option.alias)) return &option;
  }
  return nullptr;
}

}  // namespace

// An empty command gives 'videocut --help' in the hint, and "cut" gives 'videocut cut --help'. The
// pointer must not be null, since its first character is read.
int usage_error(const std::string& message, const char* command) {
  std::fprintf(stderr, "videocut: %s (see 'videocut %s--help')\n", message.c_str(),
               command[0] ? (std::string(command) + " ").c_str() : "");
  return kExitUsage;
}

bool is_help(const std::string& argument) {
  return argument == "--help" || argument == "-h";
}

// Starts at 2, past the program and the command name. The loop also ends once *error is set, so
// *error must be empty on entry, and the first mistake is the one reported.
Arguments read_arguments(int argc, char** argv, unsigned command, std::string* error) {
  Arguments arguments;
  for (int i = 2; i < argc && error->empty(); ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      // After "--" the rest is positional, even words that begin with a dash; this is how a file
      // named "-a.mp4" can be given.
      for (++i; i < argc; ++i) arguments.positional.push_back(argv[i]);
      break;
    }
    // A lone "-" is too short to be an option and stays positional, which lets cut take it as
    // stdin.
    if (argument.size() < 2 || argument[0] != '-') {
      arguments.positional.push_back(argument);
      continue;
    }
    // Only the long form is split at "=": "--from=5" gives the name "--from", while "-ss=5" is
    // looked up whole and not found. Without "=", npos makes substr take the whole argument.
    const size_t equals = argument.rfind("--", 0) == 0 ? argument.find('=') : std::string::npos;
    const std::string name = argument.substr(0, equals);
    const OptionSpec* option = find_option(name);
    if (option == nullptr) {
      *error = "unknown option " + name;
    } else if ((option->commands & command) == 0) {
      *error = "this command does not take " + name;
    } else if (!option->takes_value) {
      // --exact alone, or --exact=hide|encode: how an exact start is made.
      if (equals != std::string::npos && std::strcmp(option->name, "--exact") == 0) {
        arguments.values[option->name] = argument.substr(equals + 1);
      } else if (equals != std::string::npos) {
        *error = name + " takes no value";
      }
      // Also set for --exact=hide, so has() is true with or without the value.
      arguments.flags.insert(option->name);
    } else {
      std::string value;
      if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like, so "-map -0:s" works although its value
        // begins with a dash.
        value = argv[++i];
      } else {
        *error = name + " needs a value";
        break;
      }
      // These two may be repeated and keep their order. For the other options with a value, a
      // later one replaces an earlier one.
      if (std::strcmp(option->name, "--range") == 0) {
        arguments.ranges.push_back(value);
      } else if (std::strcmp(option->name, "--map") == 0) {
        arguments.maps.push_back(value);
      } else {
        arguments.values[option->name] = value;
      }
    }
  }
  return arguments;
}

// An explicit level wins over --verbose. Names are tried before numbers.
std::optional<int> log_level_of(const Arguments& arguments, std::string* error) {
  const std::optional<std::string> name = arguments.value("--loglevel");
  if (!name) return arguments.has("--verbose") ? VIDEOCUT_LOG_VERBOSE : VIDEOCUT_LOG_ERROR;
  for (const LogLevelName& level : kLogLevels) {
    if (*name == level.name) return level.level;
  }
  char* end = nullptr;
  const long number = std::strtol(name->c_str(), &end, 10);
  // The whole text must be a number: "32" passes and "32x" doesn't. The test for empty text is
  // needed because strtol would give 0 and leave end at the final zero. A number too large for
  // long is clamped by strtol and then fails the range.
  if (!name->empty() && *end == '\0' && number >= VIDEOCUT_LOG_QUIET && number <= 64) {
    return static_cast<int>(number);
  }
  *error = "bad -loglevel '" + *name +
           "': quiet, panic, fatal, error, warning, info, verbose, debug, trace or a number";
  return std::nullopt;
}

bool file_clock(const Arguments& arguments) {
  return !arguments.has("--input-clock");
}

// Both option styles are first brought to one list of specifiers, then turned into JSON. The
// result is a string for a lone "all" or "default" or when nothing was chosen, and an array
// otherwise.
std::optional<json> stream_choice(const Arguments& arguments, std::string* error) {
  std::vector<std::string> specifiers;
  if (arguments.has("--streams") && !arguments.maps.empty()) {
    *error = "use either --streams or -map, not both";
    return std::nullopt;
  }
  if (const std::optional<std::string> list = arguments.value("--streams")) {
    if (*list == "all" || *list == "default") return json(*list);
    size_t begin = 0;
    for (;;) {
      const size_t comma = list->find(',', begin);
      // For "v:0,a:1" the comma is at 3: the first piece is "v:0", begin moves to 4 and the rest
      // is "a:1". Empty pieces are kept here so that the loop below can refuse "v,,a".
      specifiers.push_back(list->substr(begin, comma - begin));
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }
  for (std::string map : arguments.maps) {
    // ffmpeg's -map 0:a:1 names the first input; the tool has only that one.
    const bool removes = !map.empty() && map[0] == '-';
    // The minus comes off so that the input prefix can be recognised, and goes back on below:
    // "-0:s" becomes "s", then "-s".
    if (removes) map.erase(0, 1);
    if (map == "0") {
      map = "";  // the whole input
    } else if (map.rfind(kOnlyInput, 0) == 0) {
      map.erase(0, sizeof kOnlyInput - 1);
    }
    // Removing the whole input would keep nothing, so it is refused here; without the minus, the
    // same empty text means "all".
    if (map.empty() && removes) {
      *error = "-map -0 leaves no stream";
      return std::nullopt;
    }
    specifiers.push_back(map.empty() ? std::string("all") : (removes ? "-" : "") + map);
  }
  if (specifiers.empty()) return json("all");
  json list = json::array();
  for (const std::string& specifier : specifiers) {
    if (specifier.empty()) {
      *error = "an empty stream specifier in --streams";
      return std::nullopt;
    }
    if (specifier == "all") {
      // -map 0 among others: every stream, as the library's bare specifiers say.
      for (const char* type : {"v?", "a?", "s?", "d?", "t?"}) list.push_back(type);
    } else {
      list.push_back(specifier);
    }
  }
  return list;
}

// The answer is whether *error is empty, so the caller must pass it in empty. With too many
// arguments, the message names the first one beyond the count.
bool positional_count_is(const Arguments& arguments, size_t count, const char* what,
                         std::string* error) {
  if (arguments.positional.size() < count) {
    *error = std::string("missing ") + what;
  } else if (arguments.positional.size() > count) {
    *error = "unexpected argument '" + arguments.positional[count] + "' (only " + what + ")";
  }
  return error->empty();
}

std::string span_text(const InputFacts& facts) {
  // An unknown end leaves no span to show, so the start isn't printed alone.
  if (facts.end_ms == kUnknown) return "";
  return clock_text(facts.start_ms) + "\u2013" + clock_text(facts.end_ms);
}

std::optional<InputFacts> describe_or_report(const std::string& path, bool on_file_clock,
                                             const KeyframeWindow& window) {
  std::string reason;
  std::optional<InputFacts> facts = describe_input(path, on_file_clock, window, &reason);
  if (!facts) std::fprintf(stderr, "videocut: %s\n", input_failure_words(path, reason).c_str());
  return facts;
}

std::string input_failure_words(const std::string& path, const std::string& reason) {
  constexpr const char kOpenPrefix[] = "open: ";
  // rfind from position 0 tests for a prefix. "open: No such file" loses its first 6 characters
  // and is worded as a failure to open; other reasons are kept whole and worded as a failure to
  // read.
  if (reason.rfind(kOpenPrefix, 0) == 0) {
    return "cannot open input " + path + ": " + reason.substr(sizeof kOpenPrefix - 1);
  }
  return "cannot read input " + path + ": " + reason;
}

std::optional<int64_t> time_argument(const Arguments& arguments, const char* name,
                                     std::string* error) {
  const std::optional<std::string> text = arguments.value(name);
  // An absent option and a bad time both return nothing. A caller tells them apart by *error,
  // which is left untouched when the option is absent.
  if (!text) return std::nullopt;
  const std::optional<int64_t> us = parse_time(*text);
  if (!us) *error = std::string("bad ") + name + " time '" + *text + "': " + kTimeRule;
  return us;
}

}  // namespace videocut_tool
