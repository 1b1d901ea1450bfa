// SPDX-License-Identifier: LGPL-2.1-or-later
#include "job_table.h"

#include <cstdio>

#include "output_files.h"

namespace videocut_tool {
namespace {

// Order matters here: csv_table compares a header with this list position by position, while
// fill_row accepts these names in any order as JSON keys.
constexpr const char* kColumns[] = {"input", "output", "from", "to", "options"};
// The first four names must stand in a CSV header; options, the last, may be left out.
constexpr size_t kRequiredColumns = 4;
constexpr int64_t kUsPerSecond = 1000 * 1000;

enum class TableKind { kCsv, kJsonLines };

// A known extension decides before the content is looked at. Otherwise the first character that is
// not white space does: '{' means JSON lines, and anything else, an empty text included, means
// CSV.
TableKind kind_of(const std::string& text, const std::string& name) {
  const std::string extension = extension_of(name);
  if (extension == ".csv") return TableKind::kCsv;
  if (extension == ".jsonl" || extension == ".json") return TableKind::kJsonLines;
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '{' ? TableKind::kJsonLines : TableKind::kCsv;
}

// Blank lines are kept so that index + 1 stays the line number that messages show. "a\r\nb\n"
// gives "a", "b" and a last "", which the table readers skip as blank.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// A # counts as a comment mark only in the first column; after a space it is data.
bool is_blank(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos || line[0] == '#';
}

// One CSV record: fields split at commas, "quoted" ones may hold commas and
// doubled quotes. False for an unterminated quote.
bool csv_fields(const std::string& line, std::vector<std::string>* fields) {
  // Starting with one empty field means back() always exists, and an empty line is one empty
  // field.
  fields->assign(1, "");
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one and must be tested before the closing quote:
      // "say ""hi""" becomes say "hi".
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields->back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields->back() += c;
      }
    } else if (c == '"') {
      // A quote may open in the middle of a field, and the text around it joins on: ab"c,d"e is
      // the single field abc,de.
      quoted = true;
    } else if (c == ',') {
      fields->emplace_back();
    } else {
      fields->back() += c;
    }
  }
  // Lines are split before this runs, so a quoted field cannot hold a line break; its first line
  // ends here still quoted.
  return !quoted;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A time cell: the command line's syntax, or a number of seconds in JSON.
std::optional<int64_t> time_of(const json& cell, const char* column, std::string* error) {
  if (cell.is_number()) {
    const double seconds = cell.get<double>();
    // Adding 0.5 before the cast rounds to the nearest microsecond: 1.2345678 s becomes 1234568. A
    // negative number falls through to the error below, as does a string parse_time rejects.
    if (seconds >= 0) return static_cast<int64_t>(seconds * kUsPerSecond + 0.5);
  } else if (cell.is_string()) {
    if (const std::optional<int64_t> us = parse_time(cell.get<std::string>())) return us;
  }
  *error = std::string("bad ") + column + " time " + cell.dump() + ": " + kTimeRule;
  return std::nullopt;
}

// Fills row from its cells (strings, or JSON values of a JSON line).
void fill_row(const json& cells, TableRow& row) {
  // An absent key reads as null, so leaving a cell out and writing null mean the same below.
  const auto cell = [&](const char* key) { return cells.contains(key) ? cells[key] : json(); };
  // An unknown key stops the row, so a misspelt optional column is reported instead of silently
  // dropped. CSV cells pass, as their header was checked already.
  for (auto it = cells.begin(); it != cells.end(); ++it) {
    bool known = false;
    for (const char* column : kColumns) known = known || it.key() == column;
    if (!known) {
      row.error = "unknown column \"" + it.key() + "\"";
      return;
    }
  }
  // The type test comes first because get<std::string>() throws on a value that is not a string.
  if (!cell("input").is_string() || cell("input").get<std::string>().empty() ||
      !cell("output").is_string() || cell("output").get<std::string>().empty()) {
    row.error = "a job needs an input and an output";
    return;
  }
  row.input = cell("input").get<std::string>();
  row.output = cell("output").get<std::string>();
  const json from = cell("from");
  const json to = cell("to");
  // Null and "" both leave the range's default; an empty CSV cell arrives as "".
  if (!from.is_null() && !(from.is_string() && from.get<std::string>().empty())) {
    const std::optional<int64_t> us = time_of(from, "from", &row.error);
    if (!us) return;
    row.range.from_us = *us;
  }
  if (!to.is_null() && !(to.is_string() && to.get<std::string>().empty())) {
    const std::optional<int64_t> us = time_of(to, "to", &row.error);
    if (!us) return;
    row.range.to_us = *us;
    // Needs from to have been read already. Equal times are refused too, so a row from 5 to 5 is
    // an error.
    if (*us <= row.range.from_us) {
      row.error = "the end is not after the start";
      return;
    }
  }
  json options = cell("options");
  if (options.is_string()) {
    const std::string text = trimmed(options.get<std::string>());
    // A CSV cell carries its options as text. With exceptions off, bad JSON gives a discarded
    // value, which is not an object and so is refused below.
    options = text.empty() ? json::object() : json::parse(text, nullptr, false);
  }
  if (options.is_null()) options = json::object();
  if (!options.is_object()) {
    row.error = "options are a JSON object, like {\"streams\":[\"v\",\"a\"]}";
    return;
  }
  row.options = options;
}

// A bad header fails the whole table, but a bad row only gets its own error, so the remaining rows
// are still read.
std::optional<std::vector<TableRow>> csv_table(const std::vector<std::string>& lines,
                                               std::string* error) {
  std::vector<TableRow> rows;
  std::vector<std::string> header;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    std::vector<std::string> fields;
    const bool whole = csv_fields(lines[i], &fields);
    // Trimming follows unquoting, so spaces at the ends of a quoted field go as well.
    for (std::string& field : fields) field = trimmed(field);
    if (header.empty()) {
      // Checking the count first keeps the comparison below within kColumns.
      if (!whole || fields.size() < kRequiredColumns || fields.size() > std::size(kColumns)) {
        *error = "a CSV table starts with the header input,output,from,to[,options]";
        return std::nullopt;
      }
      for (size_t column = 0; column < fields.size(); ++column) {
        if (fields[column] != kColumns[column]) {
          *error = "a CSV table starts with the header input,output,from,to[,options]";
          return std::nullopt;
        }
      }
      header = fields;
      continue;
    }
    TableRow row;
    row.line = static_cast<int>(i + 1);
    if (!whole) {
      row.error = "a quote is not closed";
    } else if (fields.size() > header.size()) {
      row.error = "more fields than the header names";
    } else {
      json cells = json::object();
      for (size_t column = 0; column < fields.size(); ++column) {
        // The header has at least as many names as there are fields here. A shorter row leaves its
        // last cells absent: a.mp4,b.mp4 has no from, to or options.
        cells[header[column]] = fields[column];
      }
      fill_row(cells, row);
    }
    rows.push_back(row);
  }
  if (header.empty()) {
    *error = "the table is empty";
    return std::nullopt;
  }
  return rows;
}

// A .json table may also be one array of job objects.
std::optional<std::vector<TableRow>> json_array_table(const std::string& text, std::string* error) {
  // Invalid JSON becomes a discarded value instead of an exception, and the array test below
  // refuses it.
  const json jobs = json::parse(text, nullptr, false);
  if (!jobs.is_array()) {
    *error = "not a JSON array of jobs";
    return std::nullopt;
  }
  std::vector<TableRow> rows;
  for (size_t i = 0; i < jobs.size(); ++i) {
    TableRow row;
    // Counts the job's place in the array from 1, not a line of the text.
    row.line = static_cast<int>(i + 1);
    if (jobs[i].is_object()) {
      fill_row(jobs[i], row);
    } else {
      row.error = "not a JSON object";
    }
    rows.push_back(row);
  }
  return rows;
}

// Cannot fail as a whole: a line that does not parse becomes a row with an error, and a text with
// only blank lines gives no rows.
std::vector<TableRow> json_lines_table(const std::vector<std::string>& lines) {
  std::vector<TableRow> rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    TableRow row;
    row.line = static_cast<int>(i + 1);
    const json cells = json::parse(lines[i], nullptr, false);
    if (!cells.is_object()) {
      row.error = "not a JSON object";
    } else {
      fill_row(cells, row);
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

std::optional<std::vector<TableRow>> read_job_table(const std::string& text,
                                                    const std::string& name, std::string* error) {
  const std::vector<std::string> lines = lines_of(text);
  if (kind_of(text, name) == TableKind::kCsv) return csv_table(lines, error);
  const size_t first = text.find_first_not_of(" \t\r\n");
  // An array may spread over several lines, so it is parsed from the whole text instead of the
  // split lines.
  if (first != std::string::npos && text[first] == '[') return json_array_table(text, error);
  return json_lines_table(lines);
}

}  // namespace videocut_tool
