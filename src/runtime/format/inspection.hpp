// The text form of inspection records: per record a heading, the table of
// its before/after comparisons and the list of the jobs the sync ran.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/format/error.hpp"

namespace vesk::runtime::format {

// A before or after value as its cell shows it: null as "-", texts without
// quotes, numbers and booleans as their JSON text, a state object
// ({"state": ..., "reason": ...}) as "state (reason)" or "state", any other
// array or object as its compact JSON text with keys in ascending byte order.
std::string value_to_cell(const nlohmann::json& value);

// Reads a JSON array of inspection records strictly; a text that breaks the
// reading rules gives the reader's message alone. An empty array gives
// "No inspections found.". Every text of a record that is written, in the
// heading, the comparison table and the job lines, is escaped as
// escape_for_table does.
FormatResult<std::string> inspect_to_text(std::string_view json_text);

}  // namespace vesk::runtime::format
