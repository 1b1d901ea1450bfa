// SPDX-License-Identifier: LGPL-2.1-or-later
// json_escape against a table of sources, capacities and expected bytes.

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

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

const EscapeCase kCases[] = {
    {"Empty", "", 256, ""},
    {"PlainText", "No such file", 256, "No such file"},
    {"QuoteAndBackslashPairs", "a\"b\\c", 256, "a\\\"b\\\\c"},
    {"TabLineFeedReturnDropped", "a\tb\nc\rd", 256, "abcd"},
    {"EveryControlByteDropped", joined({"x", bytes_from_to(0x01, 0x1F), "y"}), 256, "xy"},
    {"HighBytesKept", bytes_from_to(0x7F, 0xFF), 512, bytes_from_to(0x7F, 0xFF)},
    {"Utf8PassesThrough", "caf\xC3\xA9 \xE2\x82\xAC", 256, "caf\xC3\xA9 \xE2\x82\xAC"},
    {"Plain254FitWhole", repeated(254, 'a'), 256, repeated(254, 'a')},
    {"Plain255CutAfter254", repeated(255, 'a'), 256, repeated(254, 'a')},
    {"QuoteAt253FillsExactly", repeated(253, 'a') + "\"zz", 256, repeated(253, 'a') + "\\\""},
    {"PairAt254NotSplit", repeated(254, 'a') + "\"", 256, repeated(254, 'a')},
    {"BackslashAt254NotSplit", repeated(254, 'a') + "\\", 256, repeated(254, 'a')},
    {"DroppedBytesTakeNoRoom", repeated(40, '\n') + repeated(254, 'a'), 256, repeated(254, 'a')},
    {"CutInsideUtf8", repeated(253, 'a') + "\xC3\xA9", 256, repeated(253, 'a') + "\xC3"},
    {"Backslash1198At2048Gives1023Pairs", repeated(1198, '\\'), 2048, repeated(2046, '\\')},
    {"FirstByteAlwaysHandled", "\"", 3, "\\\""},
};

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

INSTANTIATE_TEST_SUITE_P(Table, JsonEscape, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EscapeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
