// videocut: the command-line host of the library. It uses only the public
// header, plus libavutil to set FFmpeg's log level, which is the host's
// choice to make, never the library's.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cut_runner.h"
#include "exit_codes.h"
#include "json_reader.h"
#include "time_text.h"
#include "videocut.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace videocut_tool;

namespace {

constexpr const char* kMainHelp =
    "usage: videocut COMMAND [ARGUMENTS]\n"
    "\n"
    "Cuts time ranges out of media files by copying their packets, without\n"
    "re-encoding, and describes media files.\n"
    "\n"
    "commands:\n"
    "  probe FILE [--pretty]            describe FILE as JSON\n"
    "  keyframes FILE                   list FILE's key-frame times\n"
    "  cut IN OUT --from T [--to T]     cut one range of IN into OUT\n"
    "  cut IN OUT --range FROM-TO ...   cut several ranges into OUT-1, OUT-2 ...\n"
    "  version                          print the tool's and the library's version\n"
    "\n"
    "Run 'videocut COMMAND --help' for a command's options.\n"
    "\n"
    "exit codes: 0 ok, 1 usage error, 2 the input cannot be opened or read,\n"
    "3 a cut failed, 130 interrupted (SIGINT or SIGTERM; no partial output left)\n";

constexpr const char* kProbeHelp =
    "usage: videocut probe FILE [--pretty] [--verbose]\n"
    "\n"
    "Prints the library's JSON description of FILE: duration, container format,\n"
    "streams and the key-frame times of the first video stream.\n"
    "\n"
    "  --pretty    indent the JSON, one member a line\n"
    "  --verbose   let FFmpeg log more than errors\n"
    "\n"
    "exit codes: 0 ok, 1 usage error, 2 FILE cannot be opened or read\n";

constexpr const char* kKeyframesHelp =
    "usage: videocut keyframes FILE [--verbose]\n"
    "\n"
    "Prints the key-frame times of FILE's first video stream, one a line, as\n"
    "milliseconds and as h:mm:ss.mmm (at most the first 512). These are the\n"
    "points a cut can start at exactly.\n"
    "\n"
    "exit codes: 0 ok, 1 usage error, 2 FILE cannot be opened or read\n";

constexpr const char* kCutHelp =
    "usage: videocut cut IN OUT --from T [--to T] [--json] [--verbose]\n"
    "       videocut cut IN OUT --range FROM-TO [--range FROM-TO ...] [--json] [--verbose]\n"
    "\n"
    "Copies IN from the key frame at or before the start up to the end into OUT,\n"
    "whose name picks the container (.mp4, .mkv, .ts ...). An existing OUT is\n"
    "replaced. Without --to the cut runs to the end of IN.\n"
    "\n"
    "With --range, each range is one cut and the outputs are numbered from OUT's\n"
    "name: out.mp4 gives out-1.mp4, out-2.mp4 ... Up to four run at once, the\n"
    "rest wait their turn. FROM-TO with nothing after the dash runs to the end.\n"
    "\n"
    "Times: 9000 is milliseconds, 9000ms too; 9s or 9.5s is seconds (up to\n"
    "three decimals); 1:05, 1:05.250 and 1:02:05.5 are [h:]mm:ss[.mmm]. A bare\n"
    "decimal such as 9.5 is refused as ambiguous.\n"
    "\n"
    "  --from T        start of the single range\n"
    "  --to T          end of the single range (default: the end of IN)\n"
    "  --range FROM-TO one range of several; may be repeated\n"
    "  --json          print the library's result text of each cut on stdout\n"
    "                  (the summary in words then goes to stderr)\n"
    "  --verbose       let FFmpeg log more than errors\n"
    "\n"
    "Progress goes to stderr: a live line per cut on a terminal, plain lines\n"
    "otherwise. Ctrl-C or SIGTERM cancels every running cut and deletes its\n"
    "partial output.\n"
    "\n"
    "exit codes: 0 ok, 1 usage error, 2 IN cannot be opened or read, 3 a cut\n"
    "failed, 130 interrupted; with several ranges, the highest of them\n";

int usage_error(const std::string& message, const char* command) {
  std::fprintf(stderr, "videocut: %s (see 'videocut %s--help')\n", message.c_str(),
               command[0] ? (std::string(command) + " ").c_str() : "");
  return kExitUsage;
}

bool is_help(const std::string& argument) {
  return argument == "--help" || argument == "-h";
}

// The arguments of one command: positional ones and the flags it knows.
struct Arguments {
  std::vector<std::string> positional;
  bool pretty = false;
  bool json = false;
  bool verbose = false;
  bool help = false;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::vector<std::string> ranges;
};

// Reads argv after the command name; an unknown option or a missing value is
// reported in *error.
Arguments read_arguments(int argc, char** argv, std::string* error) {
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (is_help(argument)) {
      arguments.help = true;
    } else if (argument == "--pretty") {
      arguments.pretty = true;
    } else if (argument == "--json") {
      arguments.json = true;
    } else if (argument == "--verbose" || argument == "-v") {
      arguments.verbose = true;
    } else if (argument == "--from") {
      arguments.from = value("--from");
    } else if (argument == "--to") {
      arguments.to = value("--to");
    } else if (argument == "--range") {
      if (auto range = value("--range")) arguments.ranges.push_back(*range);
    } else if (argument == "--") {
      for (++i; i < argc; ++i) arguments.positional.push_back(argv[i]);
    } else if (argument.size() > 1 && argument[0] == '-') {
      *error = "unknown option " + argument;
    } else {
      arguments.positional.push_back(argument);
    }
    if (!error->empty()) break;
  }
  return arguments;
}

void quiet_ffmpeg_unless(bool verbose) {
  av_log_set_level(verbose ? AV_LOG_VERBOSE : AV_LOG_ERROR);
}

// The probe text of a file, or nothing after printing its one error line.
std::optional<JsonValue> probe_or_report(const std::string& path, std::string* text) {
  *text = videocut_probe(path.c_str());
  std::optional<JsonValue> probe = parse_json(*text);
  if (!probe) {
    std::fprintf(stderr, "videocut: probe %s: the library returned unreadable text\n",
                 path.c_str());
    return std::nullopt;
  }
  if (!probe->bool_or("ok", false)) {
    std::fprintf(stderr, "videocut: probe %s: %s\n", path.c_str(),
                 probe->string_or("error", "unknown failure").c_str());
    return std::nullopt;
  }
  return probe;
}

int probe_command(const Arguments& arguments) {
  if (arguments.positional.size() != 1) return usage_error("probe needs one FILE", "probe");
  std::string text;
  if (!probe_or_report(arguments.positional[0], &text)) return kExitInput;
  std::printf("%s\n", arguments.pretty ? indent_json(text).c_str() : text.c_str());
  return kExitOk;
}

int keyframes_command(const Arguments& arguments) {
  if (arguments.positional.size() != 1) return usage_error("keyframes needs one FILE", "keyframes");
  std::string text;
  const std::optional<JsonValue> probe = probe_or_report(arguments.positional[0], &text);
  if (!probe) return kExitInput;
  const JsonValue* keyframes = probe->find("keyframes_ms");
  if (keyframes == nullptr || keyframes->items.empty()) {
    std::fprintf(stderr, "videocut: keyframes %s: no video key frames\n",
                 arguments.positional[0].c_str());
    return kExitOk;
  }
  for (const JsonValue& time : keyframes->items) {
    const long long ms = std::strtoll(time.text.c_str(), nullptr, 10);
    std::printf("%lld %s\n", ms, clock_text(ms).c_str());
  }
  return kExitOk;
}

std::optional<int64_t> time_argument(const std::string& name, const std::string& text,
                                     std::string* error) {
  const std::optional<int64_t> ms = parse_time(text);
  if (!ms) *error = "bad " + name + " time '" + text + "': " + kTimeRule;
  return ms;
}

// The cuts a command line asks for; empty with *error set when it is wrong.
std::vector<CutRequest> cut_requests(const Arguments& arguments, std::string* error) {
  const std::string& in = arguments.positional[0];
  const std::string& out = arguments.positional[1];
  std::vector<CutRequest> requests;
  if (!arguments.ranges.empty()) {
    if (arguments.from || arguments.to) {
      *error = "use either --from/--to or --range, not both";
      return {};
    }
    int number = 0;
    for (const std::string& text : arguments.ranges) {
      const std::optional<TimeRange> range = parse_range(text);
      if (!range) {
        *error = "bad range '" + text + "': write FROM-TO or FROM-, where " + kTimeRule;
        return {};
      }
      requests.push_back({in, numbered_output(out, ++number), *range});
    }
  } else {
    if (!arguments.from) {
      *error = "cut needs --from T or --range FROM-TO";
      return {};
    }
    TimeRange range;
    const std::optional<int64_t> from = time_argument("--from", *arguments.from, error);
    if (!from) return {};
    range.from_ms = *from;
    if (arguments.to) {
      const std::optional<int64_t> to = time_argument("--to", *arguments.to, error);
      if (!to) return {};
      range.to_ms = *to;
    }
    requests.push_back({in, out, range});
  }
  for (const CutRequest& request : requests) {
    if (request.range.to_ms >= 0 && request.range.to_ms <= request.range.from_ms) {
      *error = "the end " + clock_text(request.range.to_ms) + " is not after the start " +
               clock_text(request.range.from_ms);
      return {};
    }
  }
  return requests;
}

int cut_command(const Arguments& arguments) {
  if (arguments.positional.size() != 2) return usage_error("cut needs IN and OUT", "cut");
  std::string error;
  const std::vector<CutRequest> requests = cut_requests(arguments, &error);
  if (requests.empty()) return usage_error(error, "cut");
  return run_cuts(requests, CutOptions{.json = arguments.json});
}

int version_command() {
  std::printf("videocut %s, library %s\n", "1.0.0", videocut_version());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kMainHelp, stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  if (is_help(command) || command == "help") {
    std::fputs(kMainHelp, stdout);
    return kExitOk;
  }
  if (command == "--version" || command == "version") return version_command();

  struct Command {
    const char* name;
    const char* help;
    int (*run)(const Arguments&);
  };
  static const Command kCommands[] = {
      {"probe", kProbeHelp, probe_command},
      {"keyframes", kKeyframesHelp, keyframes_command},
      {"cut", kCutHelp, cut_command},
  };
  for (const Command& entry : kCommands) {
    if (command != entry.name) continue;
    std::string error;
    const Arguments arguments = read_arguments(argc, argv, &error);
    if (arguments.help) {
      std::fputs(entry.help, stdout);
      return kExitOk;
    }
    if (!error.empty()) return usage_error(error, entry.name);
    quiet_ffmpeg_unless(arguments.verbose);
    return entry.run(arguments);
  }
  return usage_error("unknown command '" + command + "'", "");
}
