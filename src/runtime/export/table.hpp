// The exportable log tables, in their default export order, with the key
// columns the MERGE matches rows on (the table's primary key).
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/export/error.hpp"
#include "runtime/kind/connection/connection.hpp"

namespace vesk::runtime::export_ {

enum class ExportTable { EvaluateLogs, SyncLogs, SyncEvaluations };

inline constexpr std::array<ExportTable, 3> kAllTables{ExportTable::EvaluateLogs, ExportTable::SyncLogs,
                                                       ExportTable::SyncEvaluations};

std::string_view table_name(ExportTable table);
std::span<const std::string_view> key_columns(ExportTable table);

// The columns of the table as the staging load declares them, in the order
// of the target tables: every text a text, `exit_code` an integer, the times
// timestamps, `date` a date.
std::vector<kind::connection::LoadColumn> load_columns(ExportTable table);

// The exact, case-sensitive table name; anything else is UnknownTable.
ExportResultOf<ExportTable> from_name(std::string_view name);

}  // namespace vesk::runtime::export_
