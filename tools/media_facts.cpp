// SPDX-License-Identifier: LGPL-2.1-or-later
#include "media_facts.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "videocut.h"

namespace videocut_tool {
namespace {

using json = nlohmann::json;

// A number written with a fraction counts as absent, even 5.0, since only integers are taken.
int64_t number_or(const json& object, const char* key, int64_t fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<int64_t>() : fallback;
}

std::string text_or(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// An unknown bound is left out of the options instead of being sent as a number.
std::string options_for(bool file_clock, const KeyframeWindow& window) {
  json options = {{"clock", file_clock ? "file" : "input"}};
  if (window.from_ms != kUnknown) options["from_ms"] = window.from_ms;
  if (window.to_ms != kUnknown) options["to_ms"] = window.to_ms;
  return options.dump();
}

bool starts_with(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of the text is
  // not scanned.
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::optional<InputFacts> describe_input(const std::string& path, bool file_clock,
                                         const KeyframeWindow& window, std::string* reason) {
  // Exceptions are off, so unreadable text gives a discarded value that fails the object test
  // below.
  const json described = json::parse(
      videocut_describe(path.c_str(), options_for(file_clock, window).c_str()), nullptr, false);
  if (!described.is_object()) {
    *reason = "the library returned unreadable text";
    return std::nullopt;
  }
  if (!described.value("ok", false)) {
    *reason = text_or(described, "error");
    if (reason->empty()) *reason = "unknown failure";
    return std::nullopt;
  }
  InputFacts facts;
  // A missing start counts as 0, while a missing end or duration stays kUnknown, so callers must
  // test for that before calculating.
  facts.input_start_ms = number_or(described, "input_start_ms", 0);
  facts.start_ms = number_or(described, "start_ms", 0);
  facts.end_ms = number_or(described, "end_ms", kUnknown);
  facts.duration_ms = number_or(described, "duration_ms", kUnknown);
  for (const json& stream : described.value("streams", json::array())) {
    facts.streams.push_back({static_cast<int>(number_or(stream, "index", 0)),
                             text_or(stream, "type"), text_or(stream, "codec")});
    if (facts.streams.back().type == "video") facts.has_video = true;
  }
  const json keyframes = described.value("keyframes", json::object());
  for (const json& time : keyframes.value("times_ms", json::array())) {
    if (time.is_number_integer()) facts.keyframes_ms.push_back(time.get<int64_t>());
  }
  // With no keyframes in the answer, the list is empty and still marked complete.
  facts.keyframes_complete = keyframes.value("complete", true);
  return facts;
}

// Names for standard input and open descriptors are refused before stat is asked, since what is
// read from a pipe is gone. Otherwise the file type decides: a named pipe or a character device
// gives false.
bool can_be_read_twice(const std::string& path) {
  if (path == "-" || starts_with(path, "pipe:") || starts_with(path, "fd:")) return false;
  // Drops the five characters of "file:", because stat needs the plain path.
  const std::string local = starts_with(path, "file:") ? path.substr(5) : path;
  struct stat status = {};
  if (stat(local.c_str(), &status) != 0) return true;  // a URL, or missing: the library says
  return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) || S_ISDIR(status.st_mode);
}

// Matches the stream's own index, not its place in the list. The pointer leads into the caller's
// vector.
const StreamFacts* stream_of(const std::vector<StreamFacts>& streams, int index) {
  for (const StreamFacts& stream : streams) {
    if (stream.index == index) return &stream;
  }
  return nullptr;
}

// Gives "stream 1 (audio aac)", "stream 2 (data)" when the codec is empty, and just "stream 7"
// when the list has no such index.
std::string stream_words(const std::vector<StreamFacts>& streams, int index) {
  const StreamFacts* stream = stream_of(streams, index);
  if (stream == nullptr) return "stream " + std::to_string(index);
  return "stream " + std::to_string(index) + " (" + stream->type +
         (stream->codec.empty() ? "" : " " + stream->codec) + ")";
}

}  // namespace videocut_tool
