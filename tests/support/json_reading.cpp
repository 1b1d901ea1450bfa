// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/json_reading.h"

#include <nlohmann/json.hpp>

namespace testing_support {

namespace {

// Reads single values out of JSON texts. The integer readers share a parse that does not throw and
// turns malformed or non-object text into an empty object, so they only have to handle an absent
// key or a wrong type. json_object_error parses with exceptions on instead, because the exception
// carries the parser's reason.
nlohmann::json parsed_object(const std::string& text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

}  // namespace

std::string json_object_error(const std::string& text) {
  try {
    return nlohmann::json::parse(text).is_object() ? "" : "not an object";
  } catch (const nlohmann::json::parse_error& error) {
    return error.what();
  }
}

std::optional<int64_t> json_integer(const std::string& text, const std::string& key) {
  const nlohmann::json object = parsed_object(text);
  const auto found = object.find(key);
  // A number written as 2.0 is stored as floating point and gives nullopt, as does "2" in quotes.
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<int64_t>();
}

std::vector<int64_t> json_integers(const std::string& text, const std::string& key) {
  const nlohmann::json object = parsed_object(text);
  const auto found = object.find(key);
  std::vector<int64_t> numbers;
  if (found == object.end() || !found->is_array()) return numbers;
  for (const nlohmann::json& value : *found) {
    // Other elements are skipped, so the result can be shorter than the array.
    if (value.is_number_integer()) numbers.push_back(value.get<int64_t>());
  }
  return numbers;
}

}  // namespace testing_support
