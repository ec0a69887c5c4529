// The aligned table that renders an array of JSON objects, one line per
// element, one column per (title, dotted path): the text form of evaluation
// results, asset statuses and the sections of a resource listing.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/format/error.hpp"

namespace vesk::runtime::format {

struct Column {
  std::string_view title;
  std::string_view path;  // keys separated by dots: "evaluation.ready"
};

inline constexpr std::array<Column, 2> kEvaluateColumns{{{"ASSET", "assetName"}, {"READY", "ready"}}};
inline constexpr std::array<Column, 3> kStatusColumns{
    {{"ASSET", "asset"}, {"READY", "evaluation.ready"}, {"SUSPENDED", "suspended"}}};

// The display text of a value: null, true and false as such, numbers as their
// JSON text, texts without quotes, arrays as their elements joined by ", ",
// objects as "key=value" entries in ascending key order joined by ", " (an
// entry whose value is the empty text shows its key alone). Works without
// recursion, so no nesting depth is too deep.
std::string value_to_display(const nlohmann::json& value);

// The cell of `path` in `element`: "null" when a key is missing or a step is
// not an object, otherwise the display text of the value reached.
std::string extract_cell(const nlohmann::json& element, std::string_view path);

// The title line and one line per element, every text escaped as
// escape_for_table does; each column as wide as its widest printed title or
// cell in bytes, every cell padded (the last one too), two spaces between
// cells. A value that is not an array gives "expected JSON array".
FormatResult<std::string> format_table(const nlohmann::json& value, std::span<const Column> columns);

// Parses the text ("invalid JSON: {}" when it is not JSON), then format_table.
FormatResult<std::string> json_to_text(std::string_view json_text, std::span<const Column> columns);

// The evaluation results of evaluate_all, and the statuses of asset_status.
FormatResult<std::string> evaluate_to_text(std::string_view json_text);
FormatResult<std::string> status_to_text(std::string_view json_text);

}  // namespace vesk::runtime::format
