#include "runtime/export/table.hpp"

#include <string>

namespace vesk::runtime::export_ {
namespace {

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

ExportResultOf<ExportTable> from_name(std::string_view name) {
  for (ExportTable table : kAllTables)
    if (table_name(table) == name) return table;
  return std::unexpected(ExportError::unknown_table(std::string(name)));
}

}  // namespace vesk::runtime::export_
