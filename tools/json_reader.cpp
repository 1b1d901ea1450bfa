/*
 * Parses a JSON text into a tree of JsonValue by recursive descent, looks up members with
 * fallbacks, and indents JSON text for display. parse_json runs a Parser, whose methods share one
 * position in the text and move it forward as they accept characters; a failure at any depth ends
 * the whole parse with no value. Numbers stay as text in the tree until integer_or or number_or
 * converts them. indent_json works apart from the parser, on the characters alone.
 */
#include "json_reader.h"

#include <cstdlib>

namespace videocut_tool {
namespace {

// Bounds the recursion so that deep nesting cannot exhaust the stack. The outermost value has
// depth 0, so a value at depth 64 is accepted and one at 65 refused.
constexpr int kMaxDepth = 64;

// Holds a reference to the text, which must outlive the parser. After a failure the position is
// left where it was, so a parser serves for one document.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  std::optional<JsonValue> document() {
    JsonValue value;
    if (!parse_value(value, 0)) return std::nullopt;
    skip_space();
    // Anything but white space after the value is an error, so "1 2" is refused.
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // Skips white space even when the expected character is not there.
  bool take(char expected) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == expected) {
      ++at_;
      return true;
    }
    return false;
  }

  // Leaves the position alone on a mismatch, so parse_value can try the next word from the same
  // place. The position must not be past the end, where compare would throw.
  bool take_word(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }

  bool parse_value(JsonValue& value, int depth) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return parse_object(value, depth);
    if (c == '[') return parse_array(value, depth);
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      return parse_string(value.text);
    }
    if (take_word("true")) {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = true;
      return true;
    }
    if (take_word("false")) {
      value.kind = JsonValue::Kind::kBool;
      // The boolean keeps its default of false, and null below keeps the default kind; both rely
      // on the caller passing a fresh value.
      return true;
    }
    if (take_word("null")) return true;
    return parse_number(value);
  }

  // Also the last resort of parse_value: a character that starts no other value yields an empty
  // run here and fails.
  bool parse_number(JsonValue& value) {
    const size_t begin = at_;
    while (at_ < text_.size() &&
           std::string("+-0123456789.eE").find(text_[at_]) != std::string::npos)
      ++at_;
    if (at_ == begin) return false;
    value.kind = JsonValue::Kind::kNumber;
    // Keeping the digits as written lets a large integer reach integer_or without being rounded
    // through a double.
    value.text = text_.substr(begin, at_ - begin);
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // \uXXXX as UTF-8; the library only writes it for control characters.
  bool parse_unicode_escape(std::string& out) {
    if (at_ + 4 > text_.size()) return false;
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[at_++]);
      if (digit < 0) return false;
      code = code * 16 + static_cast<unsigned>(digit);
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
  }

  // Appends to out, so callers pass an empty string, and they check for the opening quote because
  // it is stepped over unseen.
  bool parse_string(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escaped = text_[at_++];
      switch (escaped) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default:
          out += escaped;  // \" \\ \/
      }
    }
    return false;
  }

  // The empty array is handled first because the loop demands a value after the bracket and after
  // each comma; "[1,]" therefore fails.
  bool parse_array(JsonValue& value, int depth) {
    ++at_;
    value.kind = JsonValue::Kind::kArray;
    if (take(']')) return true;
    do {
      JsonValue item;
      if (!parse_value(item, depth + 1)) return false;
      value.items.push_back(std::move(item));
    } while (take(','));
    return take(']');
  }

  bool parse_object(JsonValue& value, int depth) {
    ++at_;
    value.kind = JsonValue::Kind::kObject;
    if (take('}')) return true;
    do {
      skip_space();
      std::string key;
      if (at_ >= text_.size() || text_[at_] != '"' || !parse_string(key)) return false;
      if (!take(':')) return false;
      JsonValue member;
      if (!parse_value(member, depth + 1)) return false;
      // Members keep the order of the text, and repeated keys are all stored; find returns the
      // first.
      value.members.emplace_back(std::move(key), std::move(member));
    } while (take(','));
    return take('}');
  }

  const std::string& text_;
  size_t at_ = 0;
};

void new_line(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

// The pointer leads into members, so it lasts only while this value lives and its members are
// unchanged.
const JsonValue* JsonValue::find(const std::string& key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Conversion stops at the first character that is not part of an integer, so 12.7 gives 12. A
// value of another kind gives the fallback, like an absent one.
int64_t JsonValue::integer_or(const std::string& key, int64_t fallback) const {
  const JsonValue* value = find(key);
  if (value == nullptr || value->kind != Kind::kNumber) return fallback;
  return std::strtoll(value->text.c_str(), nullptr, 10);
}

double JsonValue::number_or(const std::string& key, double fallback) const {
  const JsonValue* value = find(key);
  if (value == nullptr || value->kind != Kind::kNumber) return fallback;
  return std::strtod(value->text.c_str(), nullptr);
}

std::string JsonValue::string_or(const std::string& key, const std::string& fallback) const {
  const JsonValue* value = find(key);
  return value != nullptr && value->kind == Kind::kString ? value->text : fallback;
}

bool JsonValue::bool_or(const std::string& key, bool fallback) const {
  const JsonValue* value = find(key);
  return value != nullptr && value->kind == Kind::kBool ? value->boolean : fallback;
}

std::optional<JsonValue> parse_json(const std::string& text) {
  return Parser(text).document();
}

// Expects valid, compact JSON: it does not check the text, and white space outside strings would
// be copied as it stands. {"a":[1,2]} puts "a": [ at two spaces, 1 and 2 at four.
std::string indent_json(const std::string& text) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escaped character is copied along with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (next == '}' || next == ']') {
          out += next;  // an empty object or list stays on one line
          ++i;
        } else {
          new_line(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        // The depth drops before the line is started, which lines the closing bracket up with the
        // line that opened it.
        new_line(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        new_line(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace videocut_tool
