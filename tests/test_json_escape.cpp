// SPDX-License-Identifier: LGPL-2.1-or-later
// json_escape against a table of sources, capacities and expected bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "support/run.h"
#include "videocut.h"

namespace {

constexpr char kSentinel = 0x55;
constexpr size_t kSentinelTail = 16;

struct EscapeCase {
  const char* name;
  std::string source;
  size_t capacity;
  std::string expected;
};

// Names the case in test listings.
void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

std::string repeated(size_t count, char byte) {
  return std::string(count, byte);
}

// Appends the parts in order. g++ 12 at -O3 warns falsely (-Wrestrict) on
// `"x" + text`, which inserts in front of a temporary string.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

std::string bytes_from_to(int first, int last) {
  std::string text;
  for (int byte = first; byte <= last; ++byte) text += static_cast<char>(byte);
  return text;
}

// Every byte that is not part of valid UTF-8 is one \udcXX escape.
std::string surrogates(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += "\\udc";
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

const EscapeCase kCases[] = {
    {"Empty", "", 256, ""},
    {"PlainText", "No such file", 256, "No such file"},
    {"QuoteAndBackslashPairs", "a\"b\\c", 256, "a\\\"b\\\\c"},
    {"TabLineFeedReturnDropped", "a\tb\nc\rd", 256, "abcd"},
    {"EveryControlByteDropped", joined({"x", bytes_from_to(0x01, 0x1F), "y"}), 256, "xy"},
    {"DeleteKept",
     "a\x7F"
     "b",
     256,
     "a\x7F"
     "b"},
    {"Utf8PassesThrough", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", 256,
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
    {"LargestAndSmallestForms", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 256,
     "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    // Not UTF-8: each byte that is no part of a valid sequence is escaped.
    {"LoneFF",
     "a\xFF"
     "b",
     256, "a" + surrogates("\xFF") + "b"},
    {"LeadWithoutContinuation", "\xC3\x28", 256, surrogates("\xC3") + "("},
    {"LoneContinuation", "\x80x\xBF", 256, surrogates("\x80") + "x" + surrogates("\xBF")},
    {"OverlongSlash", "\xC0\xAF", 256, surrogates("\xC0\xAF")},
    {"OverlongThreeBytes", "\xE0\x80\xAF", 256, surrogates("\xE0\x80\xAF")},
    {"EncodedSurrogate", "\xED\xA0\x80", 256, surrogates("\xED\xA0\x80")},
    {"AboveLargestCodePoint", "\xF4\x90\x80\x80", 256, surrogates("\xF4\x90\x80\x80")},
    {"TruncatedAtEnd", "ab\xE2\x82", 256, "ab" + surrogates("\xE2\x82")},
    {"TruncatedBeforeValid", "\xE2\x82\xC3\xA9", 256, surrogates("\xE2\x82") + "\xC3\xA9"},
    {"EveryHighByteAlone", bytes_from_to(0x80, 0xFF), 1024, surrogates(bytes_from_to(0x80, 0xFF))},
    // Capacities: a text that does not fit is cut between pieces.
    {"Plain254FitWhole", repeated(254, 'a'), 256, repeated(254, 'a')},
    {"Plain255CutAfter254", repeated(255, 'a'), 256, repeated(254, 'a')},
    {"QuoteAt253FillsExactly", repeated(253, 'a') + "\"zz", 256, repeated(253, 'a') + "\\\""},
    {"PairAt254NotSplit", repeated(254, 'a') + "\"", 256, repeated(254, 'a')},
    {"BackslashAt254NotSplit", repeated(254, 'a') + "\\", 256, repeated(254, 'a')},
    {"DroppedBytesTakeNoRoom", repeated(40, '\n') + repeated(254, 'a'), 256, repeated(254, 'a')},
    {"Utf8At253FillsExactly", repeated(253, 'a') + "\xC3\xA9", 256,
     repeated(253, 'a') + "\xC3\xA9"},
    {"Utf8At254NotSplit", repeated(254, 'a') + "\xC3\xA9", 256, repeated(254, 'a')},
    {"FourBytesAt252NotSplit", repeated(252, 'a') + "\xF0\x9F\x8E\xAC", 256, repeated(252, 'a')},
    {"EscapeAt249FillsExactly", repeated(249, 'a') + "\xFF", 256,
     repeated(249, 'a') + surrogates("\xFF")},
    {"EscapeAt250NotSplit", repeated(250, 'a') + "\xFF", 256, repeated(250, 'a')},
    {"Backslash1198At2048Gives1023Pairs", repeated(1198, '\\'), 2048, repeated(2046, '\\')},
    // The callers' capacities hold the longest text whole, every byte escaped.
    {"LongestPathOfFFWhole", repeated(VIDEOCUT_MAX_PATH_LENGTH, '\xFF'),
     escaped_capacity(VIDEOCUT_MAX_PATH_LENGTH),
     surrogates(repeated(VIDEOCUT_MAX_PATH_LENGTH, '\xFF'))},
    {"LongestPathOfQuotesWhole", repeated(VIDEOCUT_MAX_PATH_LENGTH, '"'),
     escaped_capacity(VIDEOCUT_MAX_PATH_LENGTH),
     [] {
       std::string pairs;
       for (int i = 0; i < VIDEOCUT_MAX_PATH_LENGTH; ++i) pairs += "\\\"";
       return pairs;
     }()},
    {"FirstByteAlwaysHandled", "\"", 3, "\\\""},
    {"EscapeNeedsSevenBytes", "\xFF", 6, ""},
};

std::string escaped(const EscapeCase& c) {
  std::vector<char> destination(c.capacity + 1, '\0');
  json_escape(c.source.c_str(), destination.data(), c.capacity);
  return destination.data();
}

// The escaped text with each \udcXX turned into \u00XX: a strict parser
// (which refuses a lone surrogate) then checks everything else, and reads
// each escaped byte back as the character of the same number.
std::string with_latin1_escapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] != '\\' || i + 1 >= text.size()) continue;
    out += text[++i];
    if (text[i] == 'u' && text.compare(i + 1, 2, "dc") == 0) {
      out += "00";
      i += 2;
    }
  }
  return out;
}

// The case's text was escaped whole, not cut.
bool is_whole(const EscapeCase& c) {
  const EscapeCase roomy{c.name, c.source, escaped_capacity(c.source.size()), ""};
  return escaped(c) == escaped(roomy);
}

class JsonEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesExpectedBytesWithinCapacity) {
  const EscapeCase& c = GetParam();
  std::vector<char> destination(c.capacity + kSentinelTail, kSentinel);
  json_escape(c.source.c_str(), destination.data(), c.capacity);

  ASSERT_EQ(destination[c.expected.size()], '\0');
  EXPECT_EQ(std::string(destination.data()), c.expected);
  for (size_t i = c.capacity; i < destination.size(); ++i) {
    ASSERT_EQ(destination[i], kSentinel) << "written past the capacity at " << i;
  }
}

// Whatever the bytes, the escaped text inside quotes is one valid JSON string.
TEST_P(JsonEscape, IsOneValidJsonString) {
  // Built by appends: GCC 12 at -O3 warns of an overlap in "\"" + string.
  std::string text(1, '"');
  text.append(escaped(GetParam())).push_back('"');
  const nlohmann::json parsed = nlohmann::json::parse(with_latin1_escapes(text), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_TRUE(parsed.is_string());
}

INSTANTIATE_TEST_SUITE_P(Table, JsonEscape, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EscapeCase>& info) {
                           return std::string(info.param.name);
                         });

std::string hex_of(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::string without_control_bytes(const std::string& text) {
  std::string kept;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x1F) kept += c;
  }
  return kept;
}

// Python's json and surrogateescape give back the very bytes of every text
// that was not cut (control bytes aside, which are dropped).
TEST(JsonEscapeRoundTrip, PythonSurrogateEscapeGivesTheBytesBack) {
  std::string array = "[";
  std::string expected;
  for (const EscapeCase& c : kCases) {
    if (!is_whole(c)) continue;
    if (array.size() > 1) array += ",";
    array.push_back('"');
    array.append(escaped(c)).push_back('"');
    expected += hex_of(without_control_bytes(c.source)) + "\n";
  }
  array += "]";
  const std::string list = testing::TempDir() + "escaped_texts.json";
  FILE* file = std::fopen(list.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(array.data(), 1, array.size(), file);
  std::fclose(file);
  int status = -1;
  const std::string decoded =
      testing_support::run(testing_support::shell_quote(VIDEOCUT_TEST_PYTHON3) +
                               " -X utf8 -c 'import json, os, sys\n"
                               "for text in json.load(open(sys.argv[1], encoding=\"utf-8\")):\n"
                               "    print(os.fsencode(text).hex())' " +
                               testing_support::shell_quote(list),
                           &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decoded, expected);
}

}  // namespace
