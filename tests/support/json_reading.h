/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The library's JSON texts, read with nlohmann-json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// "" when text is exactly one JSON object, else the parser's reason.
std::string json_object_error(const std::string& text);

// The integer value of a top-level key of a JSON object text; nullopt when
// the text is no object or the key is absent or no integer.
std::optional<int64_t> json_integer(const std::string& text, const std::string& key);

// The integers of a top-level array value, e.g. the probe's keyframes_ms;
// empty when absent.
std::vector<int64_t> json_integers(const std::string& text, const std::string& key);

}  // namespace testing_support
