// The resources that keep the exported log tables current when the project
// configures an export: one Conditions, one Sync and one Asset per log
// table, built in memory at every compilation and appended after the user's
// documents and those of the dbt Origins, so they resolve like any other.
//
// Each asset's single condition runs the host program's export dry run for
// its table and, only when the dry run succeeds, hands its output to
// `jq -e '.[] | .count == 0'`: Ready when nothing is left to export, drifted
// otherwise, also when the host program or `jq` is missing or fails (jq
// alone would take an empty input for success). Its sync runs the host
// program's export of that table.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config.hpp"
#include "runtime/kind/kind.hpp"

namespace vesk::runtime::compile {

inline constexpr std::string_view kExportConditionsName = "vesk-export-drift";
inline constexpr std::string_view kExportConditionName = "unexported-rows";
inline constexpr std::string_view kExportSyncName = "vesk-export";
// The `with` key through which each asset names its table.
inline constexpr std::string_view kExportTableKey = "table";

// The exported log tables, in the order their assets are generated.
inline constexpr std::array<std::string_view, 3> kExportedLogTables = {"evaluate_logs", "sync_logs",
                                                                       "sync_evaluations"};

// "vesk-export-" followed by the table's name.
std::string export_asset_name(std::string_view table);

// Five documents, in this order: the Conditions "vesk-export-drift", the
// Sync "vesk-export", then the Assets "vesk-export-evaluate_logs",
// "vesk-export-sync_logs" and "vesk-export-sync_evaluations". Only the
// export section's `interval` (whole seconds, the text written anew, so
// "90m" shows as "1h 30m") and `timeout` (copied as written, on the
// condition and on the sync's run step) shape them. Cannot fail.
std::vector<kind::VeskKind> generate_export_resources(const ExportConfig& export_config);

}  // namespace vesk::runtime::compile
