/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Stream specifiers as the ffmpeg tool's -map takes them for one input
// ("v", "a:1", "3", "m:language:eng", "s?", "-d"), and the choice of streams
// a list of them makes, as plain records testable without a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct StreamSpecifier {
  bool removes = false;   // "-" in front: takes out what it matches
  bool optional = false;  // "?" at the end: may match nothing
  char type = 0;          // 'v', 'V', 'a', 's', 'd', 't'; 0 for an index or a tag
  int64_t number = -1;    // with a type: the Nth of that type; alone: the stream index
  std::string tag_key;    // "m:KEY[:VALUE]"
  std::optional<std::string> tag_value;
};

// What a specifier looks at in a stream.
struct StreamFacts {
  char type = 0;       // 'v', 'a', 's', 'd' (data), 't' (attachment), 0 for others
  bool still = false;  // an attached picture
  std::map<std::string, std::string> tags;
};

std::optional<StreamSpecifier> parse_stream_specifier(const std::string& text);

struct StreamSelection {
  std::vector<int> streams;  // input stream indices, in output order
  std::string unmatched;     // a specifier without "?" that matched nothing
};

// Applies the specifiers in order: each adds the streams it matches that are
// not chosen yet, in input order, or removes them. Every text is a valid
// specifier (parse_stream_specifier).
StreamSelection select_streams(const std::vector<std::string>& specifiers,
                               const std::vector<StreamFacts>& streams);
