/*
 * Builds the in-memory Conditions, Sync and Asset resources that keep the exported log tables
 * current. generate_export_resources emits the shared Conditions and Sync first, then one Asset
 * per table. Each Asset's onDrift entry names both shared resources by their fixed names and
 * passes its table through the `with` key; the condition script and the sync args refer to that
 * table as `{{ sync.table }}`.
 */
#include "runtime/compile/export_resources.hpp"

#include <memory>

namespace vesk::runtime::compile {

namespace {

// With `out=$(...) &&`, a failing dry run fails the whole script before jq runs, and printf '%s'
// passes the captured output on unchanged without adding escapes or a newline.
constexpr std::string_view kDryRunScript =
    "out=$(vesk export --select {{ sync.table }} --dry-run) && printf '%s' \"$out\" | jq -e '.[] | .count == 0'";

kind::Metadata named(std::string_view name) {
  kind::Metadata metadata;
  metadata.name = std::string(name);
  return metadata;
}

kind::ConditionsKind drift_conditions(const ExportConfig& config) {
  kind::CommandCondition check;
  check.name = std::string(kExportConditionName);
  check.run = {"sh", "-c", std::string(kDryRunScript)};
  // Whole seconds, so the text is the formatter's and not the configuration's.
  check.interval = Duration::from_secs(config.interval.secs());
  check.timeout = config.timeout;
  return kind::ConditionsKind{std::string(kind::kApiVersion), named(kExportConditionsName),
                              kind::ConditionsSpec{{kind::DesiredCondition(std::move(check))}}};
}

kind::SyncKind export_sync(const ExportConfig& config) {
  auto spec = std::make_unique<kind::SyncSpec>();
  spec->run.type = kind::StepType::Command;
  spec->run.args = {"vesk", "export", "--select", "{{ sync.table }}"};
  spec->run.timeout = config.timeout;
  return kind::SyncKind{std::string(kind::kApiVersion), named(kExportSyncName), std::move(spec)};
}

kind::AssetKind table_asset(std::string_view table) {
  kind::OnDriftEntry entry;
  entry.conditions = std::string(kExportConditionsName);
  entry.sync = std::string(kExportSyncName);
  entry.with.emplace(std::string(kExportTableKey), std::string(table));
  entry.merge_position = kind::MergePosition::BeforeOrigin;

  kind::AssetSpec spec;
  spec.on_drift.push_back(std::move(entry));
  spec.auto_sync = true;
  // autoSync is set explicitly, so each generated asset syncs on drift with no user setting.
  return kind::AssetKind{std::string(kind::kApiVersion), named(export_asset_name(table)), std::move(spec)};
}

}  // namespace

// For example "sync_logs" gives "vesk-export-sync_logs".
std::string export_asset_name(std::string_view table) { return std::string(kExportSyncName) + "-" + std::string(table); }

std::vector<kind::VeskKind> generate_export_resources(const ExportConfig& export_config) {
  std::vector<kind::VeskKind> documents;
  // Two shared documents plus one asset per table: 2 + 3 = 5.
  documents.reserve(2 + kExportedLogTables.size());
  documents.emplace_back(drift_conditions(export_config));
  documents.emplace_back(export_sync(export_config));
  for (const auto table : kExportedLogTables) documents.emplace_back(table_asset(table));
  return documents;
}

}  // namespace vesk::runtime::compile
