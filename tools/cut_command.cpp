// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cut_command.h"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cut_runner.h"
#include "exit_codes.h"
#include "media_facts.h"
#include "output_files.h"
#include "time_text.h"
#include "videocut.h"

namespace videocut_tool {
namespace {

// ---- What is asked ----------------------------------------------------

// One range to cut, on the tool's clock, and the file it ends up in.
struct RangeCut {
  TimeRange range;
  std::string out_path;
};

std::string range_text(const TimeRange& range) {
  const std::string from = clock_text(start_ms_of(range.from_us));
  if (range.to_us == kNoEnd) return from + "\u2013the end";
  return from + "\u2013" + clock_text(end_ms_of(range.to_us));
}

// "out.mp4" numbered for the n-th of several ranges: out-2.mp4.
std::string numbered_output(const std::string& out_path, int number) {
  const std::string extension = extension_of(out_path);
  std::string numbered = out_path.substr(0, out_path.size() - extension.size());
  numbered += '-';
  numbered += std::to_string(number);
  numbered += extension;
  return numbered;
}

// The single range of --from, --to and --duration.
std::optional<TimeRange> single_range(const Arguments& arguments, std::string* error) {
  if (!arguments.has("--from")) {
    *error = "cut needs --from T or --range A-B";
    return std::nullopt;
  }
  if (arguments.has("--to") && arguments.has("--duration")) {
    *error = "use either --to or --duration, not both";
    return std::nullopt;
  }
  const std::optional<int64_t> from = time_argument(arguments, "--from", error);
  const std::optional<int64_t> to = time_argument(arguments, "--to", error);
  const std::optional<int64_t> duration = time_argument(arguments, "--duration", error);
  if (!error->empty()) return std::nullopt;
  TimeRange range{*from, kNoEnd};
  if (to) range.to_us = *to;
  if (duration) range.to_us = *from + *duration;
  return range;
}

// The ranges a command line asks for; empty with *error set when it is wrong.
std::vector<RangeCut> requested_cuts(const Arguments& arguments, std::string* error) {
  const std::string& out = arguments.positional[1];
  std::vector<RangeCut> pieces;
  if (!arguments.ranges.empty()) {
    if (arguments.has("--from") || arguments.has("--to") || arguments.has("--duration")) {
      *error = "use either --from/--to or --range, not both";
      return {};
    }
    int number = 0;
    for (const std::string& text : arguments.ranges) {
      const std::optional<TimeRange> range = parse_range(text);
      if (!range) {
        *error = "bad range '" + text + "': write A-B or A-, where " + kTimeRule;
        return {};
      }
      pieces.push_back({*range, numbered_output(out, ++number)});
    }
  } else {
    if (arguments.has("--join")) {
      *error = "--join joins ranges given with --range";
      return {};
    }
    const std::optional<TimeRange> range = single_range(arguments, error);
    if (!range) return {};
    pieces.push_back({*range, out});
  }
  for (const RangeCut& piece : pieces) {
    if (piece.range.to_us != kNoEnd && piece.range.to_us <= piece.range.from_us) {
      *error = "the end " + clock_text(end_ms_of(piece.range.to_us)) + " is not after the start " +
               clock_text(start_ms_of(piece.range.from_us));
      return {};
    }
  }
  return pieces;
}

// ---- Checks before anything is written --------------------------------

// A start at or past the input's end would copy its last pictures under a
// name that promises something else.
bool starts_within_input(const std::vector<RangeCut>& pieces, const std::string& in,
                         const InputFacts& facts, const Clock& clock) {
  if (facts.duration_ms == kUnknown) return true;
  const int64_t end_ms = clock.tool_ms(facts.start_ms + facts.duration_ms);
  for (const RangeCut& piece : pieces) {
    if (start_ms_of(piece.range.from_us) >= end_ms) {
      std::fprintf(stderr, "videocut: the start %s is at or past the end of %s (it runs %s)\n",
                   clock_text(start_ms_of(piece.range.from_us)).c_str(), in.c_str(),
                   span_text(facts, clock).c_str());
      return false;
    }
  }
  return true;
}

// Exit code of the first output that must not be written, or kExitOk.
int outputs_allowed(const std::vector<std::string>& outputs, const std::string& in,
                    bool overwrite) {
  for (const std::string& out : outputs) {
    if (same_file(in, out)) {
      std::fprintf(stderr, "videocut: cannot write %s: %s\n", out.c_str(),
                   VIDEOCUT_ERROR_OUTPUT_IS_INPUT);
      return kExitCutFailed;
    }
    if (!overwrite && file_exists(out)) {
      std::fprintf(stderr, "videocut: %s already exists; give -y to replace it\n", out.c_str());
      return kExitUsage;
    }
  }
  return kExitOk;
}

// ---- Running and reporting -------------------------------------------

// Partial files and piece directories, removed however the command ends.
struct Leftovers {
  std::vector<std::string> files;
  std::vector<std::string> directories;
  ~Leftovers() {
    for (const std::string& file : files) unlink(file.c_str());
    for (const std::string& directory : directories) remove_directory(directory);
  }
};

bool is_input_failure(const std::string& failure) {
  return failure == VIDEOCUT_ERROR_OPEN_INPUT || failure == VIDEOCUT_ERROR_STREAM_INFO;
}

bool is_write_failure(const std::string& failure) {
  return failure == VIDEOCUT_ERROR_WRITE_FRAME || failure == VIDEOCUT_ERROR_WRITE_TRAILER ||
         failure == VIDEOCUT_ERROR_WRITE_HEADER;
}

int64_t free_bytes_beside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct statvfs status = {};
  if (statvfs(directory.c_str(), &status) != 0) return -1;
  return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

// The library says that a write failed, not why. Its partial file is gone by
// now, so when the space it took is about all the space there is, the disk
// was full.
constexpr int64_t kFullDiskSlackBytes = 1024 * 1024;
std::string write_failure_reason(const std::string& failure, const std::string& out,
                                 int64_t largest_partial_bytes) {
  if (!is_write_failure(failure)) return failure;
  const int64_t free_now = free_bytes_beside(out);
  if (free_now >= 0 && free_now <= largest_partial_bytes + kFullDiskSlackBytes) {
    return std::strerror(ENOSPC);
  }
  return failure;
}

std::string start_refusal_text(int code) {
  switch (code) {
    case VIDEOCUT_START_BAD_ARGUMENTS:
      // The tool checks everything else, and its partial name is longer than OUT.
      return "the library refused the arguments: a path, or the partial file's name, is longer "
             "than " +
             std::to_string(VIDEOCUT_MAX_PATH_LENGTH) + " bytes";
    case VIDEOCUT_START_NO_THREAD:
      return "the library could not start a worker thread";
    default:
      return "the library refused the cut";
  }
}

// Says why a cut did not produce its output; returns its exit code.
int report_failure(const CutOutcome& outcome, const CutTask& task, const std::string& in,
                   const std::string& out) {
  if (outcome.start_refusal != 0) {
    std::fprintf(stderr, "videocut: cannot cut %s: %s\n", out.c_str(),
                 start_refusal_text(outcome.start_refusal).c_str());
    return kExitCutFailed;
  }
  if (is_input_failure(outcome.failure)) {
    std::fprintf(stderr, "videocut: cannot read input %s: %s\n", in.c_str(),
                 outcome.failure.c_str());
    return kExitInput;
  }
  std::fprintf(stderr, "videocut: cannot write %s: %s\n", out.c_str(),
               write_failure_reason(outcome.failure, task.write_path, outcome.largest_partial_bytes)
                   .c_str());
  return kExitCutFailed;
}

// The library's result, on the tool's clock and with the output's own name.
json result_for_user(const std::string& result_json, const std::string& out, const Clock& clock) {
  json result = json::parse(result_json, nullptr, false);
  if (!result.is_object()) return json::object();
  result["out_path"] = out;
  for (const char* key : {"actual_start_ms", "requested_start_ms", "end_ms"}) {
    const int64_t ms = value_or<int64_t>(result, key, kUnknown);
    if (ms != kUnknown || std::strcmp(key, "actual_start_ms") != 0) result[key] = clock.tool_ms(ms);
  }
  return result;
}

std::string outcome_in_words(const json& result, const std::string& out) {
  const int64_t actual_start = value_or<int64_t>(result, "actual_start_ms", kUnknown);
  const int64_t requested_start = value_or<int64_t>(result, "requested_start_ms", 0);
  std::string start_words;
  if (actual_start == kUnknown || actual_start == requested_start) {
    // Without video the cut begins at the time asked for.
    start_words = "from " + clock_text(requested_start);
  } else {
    start_words = "from the key frame at " + clock_text(actual_start) + " (asked " +
                  clock_text(requested_start) + ")";
  }
  char words[1600];
  std::snprintf(words, sizeof words,
                "%s: %" PRId64 " bytes, %s up to %s, %" PRId64 " packets in %" PRId64 " ms",
                out.c_str(), value_or<int64_t>(result, "out_size_bytes", 0), start_words.c_str(),
                clock_text(value_or<int64_t>(result, "end_ms", 0)).c_str(),
                value_or<int64_t>(result, "packets_written", 0),
                value_or<int64_t>(result, "elapsed_ms", 0));
  return words;
}

struct CutContext {
  std::string in;
  InputFacts facts;
  Clock clock;
  bool overwrite = false;
  bool json_output = false;
};

CutTask task_for(const CutContext& context, const RangeCut& piece, const std::string& write_path,
                 const std::string& label) {
  CutTask task;
  task.in_path = context.in;
  task.write_path = write_path;
  task.label = label;
  task.from_ms = context.clock.library_ms(start_ms_of(piece.range.from_us));
  task.to_ms =
      piece.range.to_us == kNoEnd ? kNoEnd : context.clock.library_ms(end_ms_of(piece.range.to_us));
  if (task.from_ms < 0) task.from_ms = 0;  // before the input's clock began
  if (context.facts.duration_ms != kUnknown) {
    task.input_end_ms = context.facts.start_ms + context.facts.duration_ms;
  }
  return task;
}

// Checks a finished cut: failed, cancelled, or done without a single packet.
// Returns kExitOk when its partial file holds a real cut.
int check_outcome(const CutOutcome& outcome, const CutTask& task, const CutContext& context,
                  const std::string& out, const std::string& range_words) {
  if (outcome.state == VIDEOCUT_CANCELLED) return kExitInterrupted;
  if (outcome.state != VIDEOCUT_DONE) return report_failure(outcome, task, context.in, out);
  const json result = json::parse(outcome.result_json, nullptr, false);
  if (value_or<int64_t>(result, "packets_written", 0) == 0) {
    const std::string span = span_text(context.facts, context.clock);
    std::fprintf(stderr, "videocut: cannot cut %s: the range %s holds no packets%s%s\n",
                 out.c_str(), range_words.c_str(), span.empty() ? "" : "; the file runs ",
                 span.c_str());
    return kExitCutFailed;
  }
  return kExitOk;
}

int publish_or_report(const std::string& partial, const std::string& out, bool overwrite) {
  std::string reason;
  if (publish(partial, out, overwrite, &reason)) return kExitOk;
  std::fprintf(stderr, "videocut: cannot write %s: %s\n", out.c_str(), reason.c_str());
  return reason == "already exists" ? kExitUsage : kExitCutFailed;
}

void say_done(const json& result, const std::string& out, bool json_output) {
  if (json_output) std::printf("%s\n", result.dump().c_str());
  std::fprintf(json_output ? stderr : stdout, "%s\n", outcome_in_words(result, out).c_str());
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

int interrupted(int signal_number) {
  std::fprintf(stderr,
               "videocut: interrupted by %s; running cuts cancelled, no partial output left\n",
               signal_name(signal_number));
  return kExitInterrupted;
}

// Reserves a partial file for each output, or reports the first that fails.
bool reserve_partials(const std::vector<std::string>& outputs, Leftovers& leftovers,
                      std::vector<std::string>* partials) {
  for (const std::string& out : outputs) {
    std::string reason;
    const std::string partial = make_partial_file(out, &reason);
    if (partial.empty()) {
      std::fprintf(stderr, "videocut: cannot write %s: %s\n", out.c_str(), reason.c_str());
      return false;
    }
    leftovers.files.push_back(partial);
    partials->push_back(partial);
  }
  return true;
}

// Each range into its own output.
int cut_separately(const CutContext& context, const std::vector<RangeCut>& pieces) {
  Leftovers leftovers;
  std::vector<std::string> outputs;
  for (const RangeCut& piece : pieces) outputs.push_back(piece.out_path);
  std::vector<std::string> partials;
  if (!reserve_partials(outputs, leftovers, &partials)) return kExitCutFailed;
  std::vector<CutTask> tasks;
  for (size_t i = 0; i < pieces.size(); ++i) {
    tasks.push_back(task_for(context, pieces[i], partials[i], outputs[i]));
  }
  const CutRun run = run_cuts(tasks);
  int exit_code = kExitOk;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const CutOutcome& outcome = run.outcomes[i];
    if (!outcome.started && outcome.start_refusal == 0) continue;  // never started: interrupted
    int code = check_outcome(outcome, tasks[i], context, outputs[i], range_text(pieces[i].range));
    if (code == kExitOk) code = publish_or_report(partials[i], outputs[i], context.overwrite);
    if (code == kExitOk) {
      say_done(result_for_user(outcome.result_json, outputs[i], context.clock), outputs[i],
               context.json_output);
    }
    if (code != kExitInterrupted) exit_code = std::max(exit_code, code);
  }
  if (run.stop_signal != 0) return std::max(exit_code, interrupted(run.stop_signal));
  return exit_code;
}

// The list the library reads the pieces through, with names relative to it.
// Each piece's length is written out: it places the next piece, as the
// piece's own would, and a list whose every length is known can be seeked,
// which a cut starts with.
bool write_join_list(const std::string& path, const std::vector<std::string>& piece_names,
                     const std::vector<int64_t>& durations_us) {
  FILE* list = std::fopen(path.c_str(), "w");
  if (list == nullptr) return false;
  std::fprintf(list, "ffconcat version 1.0\n");
  for (size_t i = 0; i < piece_names.size(); ++i) {
    std::fprintf(list, "file '%s'\nduration %" PRId64 ".%06" PRId64 "\n", piece_names[i].c_str(),
                 durations_us[i] / 1000000, durations_us[i] % 1000000);
  }
  return std::fclose(list) == 0;
}

// The exact length of each finished piece, read back from the file.
bool piece_durations(const std::string& directory, const std::vector<std::string>& names,
                     std::vector<int64_t>* durations_us) {
  for (const std::string& name : names) {
    std::string reason;
    const std::optional<OpenedInput> piece = open_input(directory + "/" + name, &reason);
    if (!piece || piece->facts.duration_us == kUnknown) {
      std::fprintf(stderr, "videocut: cannot read the piece %s/%s: %s\n", directory.c_str(),
                   name.c_str(), piece ? "its length is not known" : reason.c_str());
      return false;
    }
    durations_us->push_back(piece->facts.duration_us);
  }
  return true;
}

// The pieces' names go into the list the library reads, so their extension,
// OUT's, must be plain letters and digits.
bool is_plain_extension(const std::string& extension) {
  if (extension.size() < 2) return false;
  return std::all_of(extension.begin() + 1, extension.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The ranges cut into pieces in a private directory beside OUT, then the
// pieces cut as one input from its start to its end into OUT.
int cut_joined(const CutContext& context, const std::vector<RangeCut>& pieces,
               const std::string& out) {
  Leftovers leftovers;
  std::string reason;
  const std::string directory = make_pieces_directory(out, &reason);
  if (directory.empty()) {
    std::fprintf(stderr, "videocut: cannot write %s: %s\n", out.c_str(), reason.c_str());
    return kExitCutFailed;
  }
  leftovers.directories.push_back(directory);
  std::vector<CutTask> tasks;
  std::vector<std::string> names;
  for (size_t i = 0; i < pieces.size(); ++i) {
    names.push_back("piece-" + std::to_string(i + 1) + extension_of(out));
    const std::string label =
        out + " (range " + std::to_string(i + 1) + " of " + std::to_string(pieces.size()) + ")";
    tasks.push_back(task_for(context, pieces[i], directory + "/" + names.back(), label));
  }
  const CutRun run = run_cuts(tasks);
  if (run.stop_signal != 0) return interrupted(run.stop_signal);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const int code =
        check_outcome(run.outcomes[i], tasks[i], context, out, range_text(pieces[i].range));
    if (code != kExitOk) return code;
  }
  const std::string list = directory + "/pieces.ffconcat";
  std::vector<int64_t> durations_us;
  if (!piece_durations(directory, names, &durations_us)) return kExitCutFailed;
  if (!write_join_list(list, names, durations_us)) {
    std::fprintf(stderr, "videocut: cannot write %s: %s\n", list.c_str(), std::strerror(errno));
    return kExitCutFailed;
  }
  std::vector<std::string> partials;
  if (!reserve_partials({out}, leftovers, &partials)) return kExitCutFailed;
  CutTask join;
  // Absolute and with its protocol, so no part of OUT's directory name can
  // read as another protocol; the pieces are found relative to the list.
  char* absolute = realpath(list.c_str(), nullptr);
  join.in_path = absolute != nullptr ? std::string("file:") + absolute : list;
  std::free(absolute);
  join.write_path = partials[0];
  join.label = out;
  join.input_end_ms = 0;  // the list states no length; the pieces' lengths add up to it
  for (const CutOutcome& piece : run.outcomes) {
    const json result = json::parse(piece.result_json, nullptr, false);
    join.input_end_ms +=
        value_or<int64_t>(result, "end_ms", 0) - value_or<int64_t>(result, "actual_start_ms", 0);
  }
  const CutRun joined = run_cuts({join});
  if (joined.stop_signal != 0) return interrupted(joined.stop_signal);
  const CutContext list_context{list, InputFacts{}, Clock{}, context.overwrite,
                                context.json_output};
  int code = check_outcome(joined.outcomes[0], join, list_context, out, "of the joined pieces");
  if (code == kExitOk) code = publish_or_report(partials[0], out, context.overwrite);
  if (code != kExitOk) return code;
  json result = result_for_user(joined.outcomes[0].result_json, out, Clock{});
  // Times of the list itself say nothing a user asked about; each range's do.
  for (const char* key : {"actual_start_ms", "requested_start_ms", "end_ms"}) result.erase(key);
  json ranges = json::array();
  for (size_t i = 0; i < tasks.size(); ++i) {
    const json piece = result_for_user(run.outcomes[i].result_json, names[i], context.clock);
    ranges.push_back({{"actual_start_ms", piece.value("actual_start_ms", json())},
                      {"requested_start_ms", piece.value("requested_start_ms", json())},
                      {"end_ms", piece.value("end_ms", json())}});
  }
  result["ranges"] = ranges;
  if (context.json_output) std::printf("%s\n", result.dump().c_str());
  std::fprintf(context.json_output ? stderr : stdout,
               "%s: %" PRId64 " bytes, %zu ranges joined, %" PRId64 " packets\n", out.c_str(),
               value_or<int64_t>(result, "out_size_bytes", 0), pieces.size(),
               value_or<int64_t>(result, "packets_written", 0));
  return kExitOk;
}

// Where each cut would begin and end, read without writing anything.
int dry_run(const CutContext& context, const std::vector<RangeCut>& pieces, OpenedInput& opened) {
  for (const RangeCut& piece : pieces) {
    const CutTask task = task_for(context, piece, "", piece.out_path);
    std::string reason;
    const std::optional<int64_t> key = keyframe_at_or_before(opened, task.from_ms, &reason);
    if (!reason.empty()) {
      std::fprintf(stderr, "videocut: cannot read input %s: %s\n", context.in.c_str(),
                   reason.c_str());
      return kExitInput;
    }
    int64_t end_ms = task.to_ms;
    if (task.input_end_ms != kUnknown && (end_ms == kNoEnd || end_ms > task.input_end_ms)) {
      end_ms = task.input_end_ms;
    }
    const int64_t start_ms = key ? *key : task.from_ms;
    if (context.json_output) {
      const json plan = {
          {"out_path", piece.out_path},
          {"actual_start_ms", context.clock.tool_ms(start_ms)},
          {"requested_start_ms", context.clock.tool_ms(task.from_ms)},
          {"end_ms", end_ms == kNoEnd ? json() : json(context.clock.tool_ms(end_ms))}};
      std::printf("%s\n", plan.dump().c_str());
    } else {
      std::printf("%s: would start at %s%s and end at %s\n", piece.out_path.c_str(),
                  clock_text(context.clock.tool_ms(start_ms)).c_str(),
                  key ? (" (the key frame at or before " +
                         clock_text(context.clock.tool_ms(task.from_ms)) + ")")
                            .c_str()
                      : "",
                  end_ms == kNoEnd ? "the end" : clock_text(context.clock.tool_ms(end_ms)).c_str());
    }
  }
  return kExitOk;
}

}  // namespace

int cut_command(const Arguments& given) {
  std::string error;
  if (!positional_count_is(given, 2, "IN and OUT", &error)) return usage_error(error, "cut");
  // The tool writes a local partial file and renames it, so OUT must be a
  // local file; "file:NAME" is NAME, as FFmpeg opens it.
  const std::optional<std::string> local_out = local_file_path(given.positional[1]);
  if (!local_out) {
    std::fprintf(stderr, "videocut: cannot write %s: the tool writes local files only\n",
                 given.positional[1].c_str());
    return kExitUsage;
  }
  Arguments arguments = given;
  arguments.positional[1] = *local_out;
  const std::vector<RangeCut> pieces = requested_cuts(arguments, &error);
  if (pieces.empty()) return usage_error(error, "cut");
  const bool join = arguments.has("--join");
  if (arguments.has("--overwrite") && arguments.has("--no-overwrite")) {
    return usage_error("use either -y or -n, not both", "cut");
  }
  CutContext context;
  context.in = arguments.positional[0];
  context.overwrite = arguments.has("--overwrite");
  context.json_output = arguments.has("--json");
  std::optional<OpenedInput> opened = open_or_report(context.in);
  if (!opened) return stopped() != 0 ? interrupted(stopped()) : kExitInput;
  context.facts = opened->facts;
  context.clock = clock_for(context.facts, arguments);
  if (!starts_within_input(pieces, context.in, context.facts, context.clock)) return kExitUsage;
  if (arguments.has("--dry-run")) return dry_run(context, pieces, *opened);
  opened.reset();  // the library opens the input for itself

  std::vector<std::string> outputs;
  if (join) {
    outputs.push_back(arguments.positional[1]);
  } else {
    for (const RangeCut& piece : pieces) outputs.push_back(piece.out_path);
  }
  if (const int code = outputs_allowed(outputs, context.in, context.overwrite); code != kExitOk) {
    return code;
  }
  if (join && !is_plain_extension(extension_of(outputs[0]))) {
    return usage_error("--join needs an OUT whose extension is letters and digits, like .mp4",
                       "cut");
  }
  return join ? cut_joined(context, pieces, outputs[0]) : cut_separately(context, pieces);
}

}  // namespace videocut_tool
