/*
 * Draws aligned text tables from JSON arrays. Each cell is found by a dotted path, turned into
 * display text by an iterative walk that needs no recursion, then escaped and measured, and every
 * row is padded to the column widths. json_to_text puts parsing in front of this, and the evaluate
 * and status entry points fix the columns.
 */
#include "runtime/format/table.hpp"

#include <algorithm>
#include <vector>

#include "runtime/format/text.hpp"
#include "support/result.hpp"

namespace vesk::runtime::format {
namespace {

using Json = nlohmann::json;

// Texts of the values that are neither arrays nor objects.
void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::string: out += value.get_ref<const std::string&>(); break;
    default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace); break;
  }
}

// Only an empty string qualifies, so {"a":null} still prints a=null.
bool is_empty_text(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().empty();
}

}  // namespace

std::string value_to_display(const Json& value) {
  // An explicit stack of the arrays and objects being written, innermost last.
  struct Open {
    Json::const_iterator next, end;
    bool object;
    bool first = true;
  };
  std::string out;
  std::vector<Open> open;
  auto write = [&](const Json& v) {
    // A container is pushed rather than written, so the loop emits its entries with no brackets:
    // {"a":[1,2],"b":""} prints a=1, 2, b.
    if (v.is_array() || v.is_object()) open.push_back(Open{v.cbegin(), v.cend(), v.is_object()});
    else append_scalar(out, v);
  };
  write(value);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.end) {
      open.pop_back();
      continue;
    }
    if (!top.first) out += ", ";
    top.first = false;
    const auto entry = top.next++;  // `top` may move once `write` pushes
    if (top.object) {
      out += entry.key();
      if (is_empty_text(*entry)) continue;
      out += '=';
    }
    write(*entry);
  }
  return out;
}

std::string extract_cell(const Json& element, std::string_view path) {
  const Json* at = &element;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    // Every step must land on an object: "evaluation.ready" on {"evaluation":true} gives "null" at
    // the second step. A JSON null that is present also shows as "null", so the two cases print
    // alike.
    if (!at->is_object()) return "null";
    const auto found = at->find(key);
    if (found == at->end()) return "null";
    at = &*found;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return value_to_display(*at);
}

FormatResult<std::string> format_table(const Json& value, std::span<const Column> columns) {
  if (!value.is_array()) return std::unexpected(FormatError{"expected JSON array"});
  // The printed texts, titles first, then row by row; the columns are measured on them.
  std::vector<std::string> cells;
  // Cells are stored row by row with the title row first, so cell (row, c) sits at row *
  // columns.size() + c; the printing loop runs up to row == value.size() inclusive to cover that
  // extra title row.
  cells.reserve((value.size() + 1) * columns.size());
  std::vector<std::size_t> widths(columns.size(), 0);
  auto add = [&](std::size_t c, std::string_view text) {
    cells.push_back(escape_for_table(text));
    widths[c] = std::max(widths[c], cells.back().size());
  };
  for (std::size_t c = 0; c < columns.size(); ++c) add(c, columns[c].title);
  for (const Json& element : value)
    for (std::size_t c = 0; c < columns.size(); ++c) add(c, extract_cell(element, columns[c].path));
  std::string out;
  for (std::size_t row = 0; row <= value.size(); ++row) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out += "  ";
      append_padded(out, cells[row * columns.size() + c], widths[c]);
    }
    out += '\n';
  }
  return out;
}

FormatResult<std::string> json_to_text(std::string_view json_text, std::span<const Column> columns) {
  VESK_TRY(const auto value, parse_json_text(json_text));
  return format_table(value, columns);
}

FormatResult<std::string> evaluate_to_text(std::string_view json_text) {
  return json_to_text(json_text, kEvaluateColumns);
}

FormatResult<std::string> status_to_text(std::string_view json_text) {
  return json_to_text(json_text, kStatusColumns);
}

}  // namespace vesk::runtime::format
