/*
 * Turns a JSON array of inspection records into plain text. The inspect reader reads and validates
 * the records first; each record is then written as a heading line, an optional comparison table
 * and an optional job list, each followed by an empty line. Cell values go through value_to_cell
 * and escape_for_table, and column widths are measured on the escaped text.
 */
#include "runtime/format/inspection.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "runtime/format/text.hpp"
#include "runtime/inspect/record.hpp"
#include "support/result.hpp"

namespace vesk::runtime::format {
namespace {

using Json = nlohmann::json;
using inspect::SyncInspection;

// Dumps the value on one line without indentation; invalid UTF-8 inside a string is replaced
// rather than raising an exception.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const std::string* text_at(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// The comparison table: a two-space indent, each column as wide as its widest
// printed title or cell in bytes plus two, every cell padded, nothing between cells.
void append_comparisons(std::string& out, const SyncInspection& record) {
  using Row = std::array<std::string, 4>;
  std::vector<Row> rows;  // printed texts, titles first
  rows.reserve(record.comparisons.size() + 1);
  std::array<std::size_t, 4> widths{};
  // Escapes each text first and widens its column to fit it, so the widths count the bytes
  // actually printed.
  auto add = [&](std::array<std::string_view, 4> texts) {
    Row& row = rows.emplace_back();
    for (std::size_t c = 0; c < row.size(); ++c) {
      row[c] = escape_for_table(texts[c]);
      widths[c] = std::max(widths[c], row[c].size());
    }
  };
  add({"Type", "Name", "Before", "After"});
  for (const auto& item : record.comparisons)
    add({item.type, item.name, value_to_cell(item.before), value_to_cell(item.after)});
  for (const Row& row : rows) {
    out += "  ";
    for (std::size_t c = 0; c < row.size(); ++c) append_padded(out, row[c], widths[c] + 2);
    out += '\n';
  }
}

void append_record(std::string& out, const SyncInspection& record) {
  // A record for asset "a" with execution id "e1" opens with "=== a  execution_id: e1 ==="
  // followed by an empty line.
  out += fmt::format("=== {}  execution_id: {} ===\n\n", escape_for_table(record.asset_name),
                     escape_for_table(record.execution_id));
  if (!record.comparisons.empty()) {
    append_comparisons(out, record);
    out += '\n';
  }
  if (!record.jobs.empty()) {
    out += "Sync executed\n";
    for (const auto& job : record.jobs)
      out += fmt::format("  {}  {}\n", escape_for_table(job.job_id), escape_for_table(job.statement_type.value_or("")));
    out += '\n';
  }
}

}  // namespace

std::string value_to_cell(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "-";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::object:
      // The state form needs "state" to be a string; an object whose state is a number or missing
      // falls through to its compact JSON. {"state":"failed","reason":""} shows "failed".
      if (const std::string* state = text_at(value, "state")) {
        const std::string* reason = text_at(value, "reason");
        if (reason != nullptr && !reason->empty()) return fmt::format("{} ({})", *state, *reason);
        return *state;
      }
      return compact(value);
    default: return compact(value);  // numbers, arrays
  }
}

FormatResult<std::string> inspect_to_text(std::string_view json_text) {
  VESK_TRY(const auto records, inspect::read_inspections(json_text),
           [](const auto& e) { return FormatError{e.display()}; });
  if (records.empty()) return std::string("No inspections found.");
  std::string out;
  for (const auto& record : records) append_record(out, record);
  return out;
}

}  // namespace vesk::runtime::format
