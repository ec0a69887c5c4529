/*
 * Maps each ExportTable to its fixed SQL name, its key columns and its staging column list through
 * switches over the enum. It maps a name back by scanning kAllTables and comparing against
 * table_name, so both directions always agree.
 */
#include "runtime/export/table.hpp"

#include <string>

namespace vesk::runtime::export_ {
namespace {

// Each pair is the key the MERGE condition compares; these arrays live for the whole program, so
// the spans returned by key_columns stay valid.
constexpr std::array<std::string_view, 2> kEvaluateKeys{"evaluation_id", "condition_name"};
constexpr std::array<std::string_view, 2> kSyncKeys{"execution_id", "stage"};
constexpr std::array<std::string_view, 2> kSyncEvaluationKeys{"execution_id", "evaluation_id"};

}  // namespace

std::string_view table_name(ExportTable table) {
  switch (table) {
    case ExportTable::EvaluateLogs: return "evaluate_logs";
    case ExportTable::SyncLogs: return "sync_logs";
    case ExportTable::SyncEvaluations: return "sync_evaluations";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::span<const std::string_view> key_columns(ExportTable table) {
  switch (table) {
    case ExportTable::EvaluateLogs: return kEvaluateKeys;
    case ExportTable::SyncLogs: return kSyncKeys;
    case ExportTable::SyncEvaluations: return kSyncEvaluationKeys;
  }
  return {};
}

std::vector<kind::connection::LoadColumn> load_columns(ExportTable table) {
  using kind::connection::ColumnType;
  switch (table) {
    case ExportTable::EvaluateLogs:
      return {{"evaluation_id", ColumnType::Text}, {"condition_name", ColumnType::Text},
              {"asset_name", ColumnType::Text},    {"condition_type", ColumnType::Text},
              {"started_at", ColumnType::Timestamp}, {"finished_at", ColumnType::Timestamp},
              {"result", ColumnType::Text},        {"detail", ColumnType::Text},
              {"date", ColumnType::Date}};
    case ExportTable::SyncLogs:
      return {{"execution_id", ColumnType::Text},    {"stage", ColumnType::Text},
              {"asset_name", ColumnType::Text},      {"sync_type", ColumnType::Text},
              {"started_at", ColumnType::Timestamp}, {"finished_at", ColumnType::Timestamp},
              {"exit_code", ColumnType::Integer},    {"stdout_path", ColumnType::Text},
              {"stderr_path", ColumnType::Text},     {"date", ColumnType::Date}};
    case ExportTable::SyncEvaluations:
      // sync_evaluations rows carry only their two key columns, so its load list and its key are
      // the same pair.
      return {{"execution_id", ColumnType::Text}, {"evaluation_id", ColumnType::Text}};
  }
  return {};
}

// A linear scan over the three tables; "Sync_logs" fails because the comparison is byte-exact.
ExportResultOf<ExportTable> from_name(std::string_view name) {
  for (ExportTable table : kAllTables)
    if (table_name(table) == name) return table;
  return std::unexpected(ExportError::unknown_table(std::string(name)));
}

}  // namespace vesk::runtime::export_
