/*
 * Renders a resource listing object section by section in the fixed order of kSections, each
 * section's array drawn by format_table with its own columns, so the key order in the input never
 * changes the output.
 */
#include "runtime/format/listing.hpp"

#include <array>

#include "runtime/format/table.hpp"
#include "runtime/format/text.hpp"
#include "support/result.hpp"

namespace vesk::runtime::format {
namespace {

struct Section {
  std::string_view title;
  std::string_view key;
  std::span<const Column> columns;
};

constexpr std::array<Column, 4> kAssetColumns{
    {{"NAME", "name"}, {"LABELS", "labels"}, {"UPSTREAMS", "upstreams"}, {"AUTO SYNC", "autoSync"}}};
constexpr std::array<Column, 1> kNameColumn{{{"NAME", "name"}}};
constexpr std::array<Column, 2> kConditionsColumns{{{"NAME", "name"}, {"CONDITIONS", "conditionNames"}}};

constexpr std::array<Section, 4> kSections{{
    {"Assets", "assets", kAssetColumns},
    {"Connections", "connections", kNameColumn},
    {"Conditions", "conditions", kConditionsColumns},
    {"Syncs", "syncs", kNameColumn},
}};

}  // namespace

FormatResult<std::string> ls_to_text(std::string_view json_text) {
  VESK_TRY(const auto listing, parse_json_text(json_text));
  std::string out;
  if (!listing.is_object()) return out;
  bool first = true;
  for (const Section& section : kSections) {
    const auto rows = listing.find(section.key);
    // A section key that is missing, not an array or empty is skipped; `first` then puts the
    // separating empty line only between sections that are printed.
    if (rows == listing.end() || !rows->is_array() || rows->empty()) continue;
    if (!first) out += '\n';
    first = false;
    out += section.title;
    out += '\n';
    VESK_TRY(const auto table, format_table(*rows, section.columns));
    out += table;
  }
  return out;
}

}  // namespace vesk::runtime::format
