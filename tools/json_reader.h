// Reading the library's JSON texts: a small parser for the compact texts the
// library returns, and an indenter for showing them to people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace videocut_tool {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's unescaped bytes, or a number as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member of an object by key; nullptr when absent or not an object.
  const JsonValue* find(const std::string& key) const;
  int64_t integer_or(const std::string& key, int64_t fallback) const;
  double number_or(const std::string& key, double fallback) const;
  std::string string_or(const std::string& key, const std::string& fallback) const;
  bool bool_or(const std::string& key, bool fallback) const;
};

// The value of a whole JSON text; empty when the text is not valid JSON.
std::optional<JsonValue> parse_json(const std::string& text);

// The same text with two-space indentation, one member or item a line.
// Numbers and strings are kept exactly as written.
std::string indent_json(const std::string& text);

}  // namespace videocut_tool
