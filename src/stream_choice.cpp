// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream_choice.h"

#include <algorithm>
#include <cstring>

namespace {

// Turns specifier texts into records and folds a list of them over the input's streams into one
// ordered choice. Each text is parsed, its matches are gathered as stream indices, and these are
// added to or taken from the list built so far, so a later specifier acts on what the earlier ones
// left. The choice ends early at an adding specifier that had to match and did not. No state is
// kept between calls.
constexpr const char* kTypeLetters = "vVasdt";

// A whole non-negative decimal number, or nothing.
std::optional<int64_t> whole_number(const std::string& text) {
  // The size limit keeps the sum far from overflow: 999999999 is the largest value, and a tenth
  // digit gives nothing.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Splits at the first colon, so a value may hold colons itself: "title:a:b" gives the key "title"
// and the value "a:b". Without a colon the value stays unset and any value of that tag matches.
std::optional<StreamSpecifier> parse_tag(StreamSpecifier specifier, const std::string& rest) {
  const size_t colon = rest.find(':');
  specifier.tag_key = rest.substr(0, colon);
  if (specifier.tag_key.empty()) return std::nullopt;
  if (colon != std::string::npos) specifier.tag_value = rest.substr(colon + 1);
  return specifier;
}

bool type_matches(char wanted, const StreamFacts& stream) {
  if (wanted == 'V') return stream.type == 'v' && !stream.still;
  return stream.type == wanted;
}

bool tag_matches(const StreamSpecifier& specifier, const StreamFacts& stream) {
  const auto found = stream.tags.find(specifier.tag_key);
  if (found == stream.tags.end()) return false;
  return !specifier.tag_value || found->second == *specifier.tag_value;
}

// The input streams the specifier matches, in input order.
std::vector<int> matches_of(const StreamSpecifier& specifier,
                            const std::vector<StreamFacts>& streams) {
  std::vector<int> matched;
  // Counts only streams of the wanted type: with video, audio, audio, "a:1" passes index 1 as
  // number 0 and matches index 2.
  int64_t nth = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const StreamFacts& stream = streams[i];
    // Tested first, as a tag specifier also leaves type at 0 and would otherwise be taken for an
    // index.
    if (!specifier.tag_key.empty()) {
      if (tag_matches(specifier, stream)) matched.push_back(static_cast<int>(i));
    } else if (specifier.type == 0) {
      if (static_cast<int64_t>(i) == specifier.number) matched.push_back(static_cast<int>(i));
    } else if (type_matches(specifier.type, stream)) {
      if (specifier.number < 0 || nth == specifier.number) matched.push_back(static_cast<int>(i));
      ++nth;
    }
  }
  return matched;
}

void apply(const StreamSpecifier& specifier, const std::vector<int>& matched,
           std::vector<int>* chosen) {
  for (int index : matched) {
    // Keeps each stream in the list at most once, at its first place: "a:1" then "a" on video,
    // audio, audio gives 2, 1.
    const auto found = std::find(chosen->begin(), chosen->end(), index);
    if (specifier.removes && found != chosen->end()) chosen->erase(found);
    if (!specifier.removes && found == chosen->end()) chosen->push_back(index);
  }
}

}  // namespace

std::optional<StreamSpecifier> parse_stream_specifier(const std::string& text) {
  StreamSpecifier specifier;
  std::string rest = text;
  if (!rest.empty() && rest.front() == '-') {
    specifier.removes = true;
    rest.erase(0, 1);
  }
  if (!rest.empty() && rest.back() == '?') {
    specifier.optional = true;
    rest.pop_back();
  }
  if (rest.rfind("m:", 0) == 0) return parse_tag(specifier, rest.substr(2));
  if (const std::optional<int64_t> index = whole_number(rest)) {
    specifier.number = *index;
    return specifier;
  }
  // The empty test must come first: strchr also finds the terminating zero, so a bare "-" or "?"
  // would pass as a type.
  if (rest.empty() || std::strchr(kTypeLetters, rest[0]) == nullptr) return std::nullopt;
  specifier.type = rest[0];
  if (rest.size() == 1) return specifier;
  if (rest[1] != ':') return std::nullopt;
  const std::optional<int64_t> nth = whole_number(rest.substr(2));
  if (!nth) return std::nullopt;
  specifier.number = *nth;
  return specifier;
}

StreamSelection select_streams(const std::vector<std::string>& specifiers,
                               const std::vector<StreamFacts>& streams) {
  StreamSelection selection;
  for (const std::string& text : specifiers) {
    const std::optional<StreamSpecifier> specifier = parse_stream_specifier(text);
    if (!specifier) continue;
    const std::vector<int> matched = matches_of(*specifier, streams);
    // Removing what is not there is no failure, so "-d" is fine for an input without data streams.
    if (matched.empty() && !specifier->optional && !specifier->removes) {
      selection.unmatched = text;
      return selection;
    }
    apply(*specifier, matched, &selection.streams);
  }
  return selection;
}
