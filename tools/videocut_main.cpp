// SPDX-License-Identifier: LGPL-2.1-or-later
// videocut: the command-line host of the library, through its public header
// alone: every fact it prints of a file and every cut come from the library.
// It sets FFmpeg's log level, which is the host's choice, never the library's.

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "batch_command.h"
#include "command_line.h"
#include "cut_command.h"
#include "cut_runner.h"
#include "exit_codes.h"
#include "help_texts.h"
#include "media_facts.h"
#include "time_text.h"
#include "videocut.h"

using namespace videocut_tool;

namespace {

// ---- probe ------------------------------------------------------------

// The probe text of a file, or nothing after printing its one error line.
std::optional<json> probe_or_report(const std::string& path, std::string* text) {
  *text = videocut_probe(path.c_str());
  // With exceptions switched off, malformed text comes back as a discarded value instead of a
  // throw. That value is not an object, so the one test below catches both broken JSON and valid
  // JSON of another kind.
  json probe = json::parse(*text, nullptr, false);
  if (!probe.is_object()) {
    std::fprintf(stderr, "videocut: cannot probe %s: the library returned unreadable text\n",
                 path.c_str());
    return std::nullopt;
  }
  // A reply that lacks "ok" counts as a failure, and one that lacks "error" still gets a readable
  // reason.
  if (!probe.value("ok", false)) {
    std::fprintf(stderr, "videocut: cannot probe %s: %s\n", path.c_str(),
                 probe.value("error", std::string("unknown failure")).c_str());
    return std::nullopt;
  }
  return probe;
}

// The probe helper has already printed its error line when it returns nothing, so a failure here
// only sets the exit code.
int probe_command(const Arguments& arguments) {
  std::string error;
  if (!positional_count_is(arguments, 1, "FILE", &error)) return usage_error(error, "probe");
  std::string text;
  const std::optional<json> probe = probe_or_report(arguments.positional[0], &text);
  if (!probe) return kExitInput;
  // Without --pretty the library's text goes out exactly as received, not rebuilt from the parsed
  // object. The temporary string from dump lives until printf returns, so its pointer stays valid
  // for the call.
  std::printf("%s\n", arguments.has("--pretty") ? probe->dump(2).c_str() : text.c_str());
  return kExitOk;
}

// ---- keyframes --------------------------------------------------------

void print_keyframes(const std::vector<int64_t>& times_ms, bool complete,
                     const Arguments& arguments) {
  // The JSON form carries the complete flag itself. The plain form has no place for it, so there
  // only the caller's note on stderr tells of a list cut short.
  if (arguments.has("--json")) {
    const json listing = {{"keyframes_ms", times_ms},
                          {"complete", complete},
                          {"clock", arguments.has("--input-clock") ? "input" : "file"}};
    std::printf("%s\n", listing.dump().c_str());
    return;
  }
  for (const int64_t ms : times_ms) {
    // The sign is printed apart because integer division drops it below one second: -500 / 1000 is
    // 0. With the magnitude 500 the line reads -0.500, and -1500 gives -1.500 with no second minus
    // in the fraction.
    const char* sign = ms < 0 ? "-" : "";
    const int64_t magnitude = ms < 0 ? -ms : ms;
    std::printf("%s%" PRId64 ".%03" PRId64 " %s\n", sign, magnitude / kMsPerSecond,
                magnitude % kMsPerSecond, clock_text(ms).c_str());
  }
}

int keyframes_command(const Arguments& arguments) {
  std::string error;
  if (!positional_count_is(arguments, 1, "FILE", &error)) return usage_error(error, "keyframes");
  const std::optional<int64_t> from_us = time_argument(arguments, "--from", &error);
  const std::optional<int64_t> to_us = time_argument(arguments, "--to", &error);
  // An option that was not given leaves its time empty without an error, so the error text, not
  // the empty value, decides whether to stop.
  if (!error.empty()) return usage_error(error, "keyframes");
  // Compared in microseconds, before the conversion to milliseconds. Equal ends pass, and a window
  // with one end open is never refused here.
  if (from_us && to_us && *to_us < *from_us) {
    return usage_error("the window's end is before its start", "keyframes");
  }
  const std::string& path = arguments.positional[0];
  KeyframeWindow window;
  // An end that was not given keeps the default of KeyframeWindow.
  if (from_us) window.from_ms = start_ms_of(*from_us);
  if (to_us) window.to_ms = end_ms_of(*to_us);
  const std::optional<InputFacts> facts = describe_or_report(path, file_clock(arguments), window);
  if (!facts) return kExitInput;
  print_keyframes(facts->keyframes_ms, facts->keyframes_complete, arguments);
  // Tested first, so a file without video gets this note alone and no advice to continue the list.
  if (facts->keyframes_ms.empty() && !facts->has_video) {
    std::fprintf(stderr, "videocut: %s has no video stream\n", path.c_str());
  } else if (!facts->keyframes_complete) {
    const std::string last = facts->keyframes_ms.empty() ? std::string("its start")
                                                         : clock_text(facts->keyframes_ms.back());
    // Notes go to stderr, which keeps stdout a pure listing for scripts, in JSON too.
    std::fprintf(stderr,
                 "videocut: the list stops at %s: the file could not be read further in time, "
                 "or the list reached %d key frames; for the rest run: videocut keyframes %s "
                 "--from %s\n",
                 last.c_str(), VIDEOCUT_DESCRIBE_KEYFRAME_LIMIT, path.c_str(), last.c_str());
  }
  // A list that is empty or incomplete still counts as success; only a file that could not be
  // described returns the input code.
  return kExitOk;
}

int version_command(const Arguments& arguments) {
  std::string error;
  if (!positional_count_is(arguments, 0, "nothing", &error)) return usage_error(error, "version");
  // The first version is fixed when this tool is compiled, the second is asked of the library at
  // run time.
  std::printf("videocut %s, library %s\n", VIDEOCUT_VERSION_STRING, videocut_version());
#ifdef VIDEOCUT_FFMPEG_BUILD
  std::printf("FFmpeg: %s\n", VIDEOCUT_FFMPEG_BUILD);  // the library's: system or bundled
#endif
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Help nobody asked for goes to stderr with the usage code; requested help, below, goes to
  // stdout with success.
  if (argc < 2) {
    std::fputs(kMainHelp, stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  if (is_help(command) || command == "help") {
    std::fputs(kMainHelp, stdout);
    return kExitOk;
  }
  if (command == "--help-all") {  // every help text at once, for the manual page
    for (const char* help : {kMainHelp, kProbeHelp, kKeyframesHelp, kCutHelp, kBatchHelp}) {
      std::printf("%s\n", help);
    }
    return kExitOk;
  }

  struct Command {
    const char* name;
    unsigned mask;
    const char* help;
    int (*run)(const Arguments&);
  };
  static const Command kCommands[] = {
      {"probe", kProbe, kProbeHelp, probe_command},
      {"keyframes", kKeyframes, kKeyframesHelp, keyframes_command},
      {"cut", kCut, kCutHelp, cut_command},
      {"batch", kBatch, kBatchHelp, batch_command},
      {"version", kVersion, kVersionHelp, version_command},
      {"--version", kVersion, kVersionHelp, version_command},
  };
  // Once a name matches, every path through the body returns, so leaving the loop means that no
  // command matched.
  for (const Command& entry : kCommands) {
    if (command != entry.name) continue;
    std::string error;
    const Arguments arguments = read_arguments(argc, argv, entry.mask, &error);
    // Looked at before the error text, so a recorded --help wins over a mistake elsewhere in the
    // arguments.
    if (arguments.has("--help")) {
      std::fputs(entry.help, stdout);
      return kExitOk;
    }
    if (!error.empty()) return usage_error(error, entry.name);
    const std::optional<int> log_level = log_level_of(arguments, &error);
    if (!log_level) return usage_error(error, entry.name);
    // Caught before any partial file exists, so none is ever left by a signal.
    catch_stop_signals();
    set_log_level(*log_level);
    return entry.run(arguments);
  }
  // The command name is empty because no single command's help fits an unknown word.
  return usage_error("unknown command '" + command + "'", "");
}
