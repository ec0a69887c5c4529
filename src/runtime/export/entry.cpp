/*
 * Connects the configuration to the export engine. export_for_config and try_export both open the
 * log store, resolve the export connection from the resource documents and build the remote store
 * on the blocking pool, then pass an ExportContext to export_all. The first returns its errors;
 * the second only logs them and, once due by the marker, writes the marker after the run.
 * dry_run_all counts the rows past each watermark without writing anything.
 */
#include "runtime/export/entry.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/compile/categorize.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/export/marker.hpp"
#include "runtime/export/watermark.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/storage/build.hpp"
#include "support/async.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"

namespace vesk::runtime::export_ {
namespace {

// Compile failures become Io errors carrying their display text.
ExportError compile_err(const compile::CompileError& e) { return ExportError::io_text(e.display()); }
ExportError log_err(const log::LogError& e) { return ExportError::log(e.display()); }

// No selection gives an empty list, which export_all and dry_run_all read as every table; an
// unknown name fails in from_name.
ExportResultOf<std::vector<ExportTable>> selected_tables(const std::optional<std::string>& select) {
  if (!select) return std::vector<ExportTable>{};
  VESK_TRY(const ExportTable table, from_name(*select));
  return std::vector<ExportTable>{table};
}

// Shared because the ExportContext and the blocking lambdas that copy it all hold the store.
ExportResultOf<std::shared_ptr<log::LogStore>> open_store(const storage::StatePaths& paths) {
  VESK_TRY(auto store, log::LogStore::open(paths.log_db(), paths.stage_logs()), log_err);
  return std::make_shared<log::LogStore>(std::move(store));
}

}  // namespace

ExportRemote remote_for_backend(const BackendConfig& backend) {
  // Only "s3" and "gcs" build a store. Any other back end gets neither a store nor an error, so
  // sync_logs exports without uploads.
  if (backend.type != "s3" && backend.type != "gcs") return {};
  auto remote = storage::create_remote_store(backend);
  // A build failure is kept as text; only sync_logs fails on it later, and the other tables still
  // export.
  if (!remote) return ExportRemote::failed(remote.error().display());
  return ExportRemote(std::move(*remote));
}

ExportResultOf<std::unique_ptr<kind::connection::Connection>> resolve_export_connection(
    const std::filesystem::path& resources_dir, std::string_view name, DurationValue default_timeout) {
  VESK_TRY(auto documents, compile::load_resources(resources_dir), compile_err);
  compile::ConnectionMap connections;
  compile::IdentityMap identities;
  // Keeps Connection and Identity documents by metadata name; insert_or_assign lets a later
  // document replace an earlier one of the same name.
  for (auto& document : documents) {
    if (auto* connection = std::get_if<kind::ConnectionKind>(&document))
      connections.insert_or_assign(connection->metadata.name, std::move(connection->spec));
    else if (auto* identity = std::get_if<kind::IdentityKind>(&document))
      identities.insert_or_assign(identity->metadata.name, std::move(identity->spec));
  }
  VESK_TRY(const auto resolved, compile::resolve_connection_by_name(name, connections, identities), compile_err);
  VESK_TRY(auto connection, kind::connection::connect(resolved, default_timeout),
           [](const kind::connection::ConnectionError& e) { return ExportError::connection(e.display()); });
  return connection;
}

boost::asio::awaitable<ExportResultOf<std::vector<ExportResult>>> export_for_config(
    VeskConfig config, std::filesystem::path resources_dir, std::optional<std::string> select) {
  // A missing export section is an error here, while try_export returns quietly.
  if (!config.export_config) co_return std::unexpected(ExportError::io_text("export not configured in vesk.yaml"));
  const ExportConfig section = *config.export_config;
  VESK_CO_TRY(auto tables, selected_tables(select));
  const storage::StatePaths paths = storage::state_paths(config);
  VESK_CO_TRY(auto store, co_await rt::run_blocking([paths] { return open_store(paths); }));
  VESK_CO_TRY(auto connection, co_await rt::run_blocking([resources_dir, name = section.connection,
                                                           timeout = config.default_timeout.value()] {
                return resolve_export_connection(resources_dir, name, timeout);
              }));
  // Never fails here; a build failure travels inside the ExportRemote.
  auto remote = co_await rt::run_blocking([backend = config.backend] { return remote_for_backend(backend); });
  // The context holds a raw pointer to the connection, which stays owned by this frame until
  // export_all has finished.
  ExportContext context{paths.watermarks(), connection.get(), section.dataset, std::move(store), std::move(remote)};
  auto results = co_await export_all(std::move(context), std::move(tables));
  co_return results;
}

ExportResultOf<std::vector<DryRunResult>> dry_run_for_config(const VeskConfig& config,
                                                              const std::optional<std::string>& select) {
  VESK_TRY(auto tables, selected_tables(select));
  const storage::StatePaths paths = storage::state_paths(config);
  return dry_run_all(paths.log_db(), paths.stage_logs(), paths.watermarks(), std::move(tables));
}

ExportResultOf<std::vector<DryRunResult>> dry_run_all(const std::filesystem::path& db_path,
                                                       const std::filesystem::path& logs_dir,
                                                       const std::filesystem::path& watermarks,
                                                       std::vector<ExportTable> tables) {
  VESK_TRY(auto store, log::LogStore::open(db_path, logs_dir), log_err);
  if (tables.empty()) tables.assign(kAllTables.begin(), kAllTables.end());
  std::vector<DryRunResult> results;
  for (ExportTable table : tables) {
    // Any failing table ends the whole dry run, unlike export_all, which goes on.
    VESK_TRY(const std::int64_t since, read_watermark(watermarks, table));
    const std::string_view name = table_name(table);
    // The table name comes from the enum, so only known tables reach the SQL; ?1 is bound to the
    // watermark.
    VESK_TRY(const std::int64_t count,
             store.count_rows(fmt::format("SELECT COUNT(*) FROM {} WHERE rowid > ?1", name), since), log_err);
    DryRunResult result{std::string(name), count, std::nullopt};
    if (table == ExportTable::SyncLogs) {
      // Counts the sync_logs rows past the watermark that have a stdout or stderr path.
      VESK_TRY(result.file_count,
               store.count_rows("SELECT COUNT(*) FROM sync_logs\n"
                                "WHERE rowid > ?1\n"
                                "AND (stdout_path IS NOT NULL OR stderr_path IS NOT NULL)",
                                since),
               log_err);
    }
    results.push_back(std::move(result));
  }
  return results;
}

std::string dry_run_to_json(const std::vector<DryRunResult>& results) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json entry{{"table", r.table}, {"count", r.count}};
    // The key is written only when set, so it appears for sync_logs alone.
    if (r.file_count) entry["file_count"] = *r.file_count;
    out.push_back(std::move(entry));
  }
  return dump_json(out, JsonLayout::Compact);
}

boost::asio::awaitable<void> try_export(std::filesystem::path resources_dir, std::filesystem::path project_dir) {
  auto loaded = co_await rt::run_blocking([project_dir] { return load_config(project_dir); });
  // A configuration that fails to load, or one without an export section, ends the call without a
  // log line.
  if (!loaded || !loaded->export_config) co_return;
  const VeskConfig config = std::move(*loaded);
  const ExportConfig section = *config.export_config;
  const storage::StatePaths paths = storage::state_paths(config);
  const bool due = co_await rt::run_blocking(
      [watermarks = paths.watermarks(), interval = section.interval] { return should_export(watermarks, interval); });
  if (!due) co_return;

  auto store = co_await rt::run_blocking([paths] { return open_store(paths); });
  if (!store) {
    // Logs the bare detail, without the kind prefix that display adds.
    vesk::log::warn(kEntryTarget, "export: failed to open log store", {{"e", store.error().detail}});
    co_return;
  }
  auto connection = co_await rt::run_blocking(
      [resources_dir, name = section.connection, timeout = config.default_timeout.value()] {
        return resolve_export_connection(resources_dir, name, timeout);
      });
  if (!connection) {
    vesk::log::warn(kEntryTarget, "export: failed to resolve connection", {{"e", connection.error().display()}});
    co_return;
  }
  auto remote = co_await rt::run_blocking([backend = config.backend] { return remote_for_backend(backend); });
  ExportContext context{paths.watermarks(), connection->get(), section.dataset, std::move(*store), std::move(remote)};
  const auto results = co_await export_all(std::move(context), {});
  // Only successful tables are logged here; failures were already warned in export_all.
  for (const auto& result : results)
    if (result.rows_exported >= 0)
      vesk::log::info(kEntryTarget, "export complete",
                      {{"table", result.table}, {"rows", std::to_string(result.rows_exported)}});
  // The marker is written even when a table failed, so the next automatic export waits a full
  // interval.
  auto marked = co_await rt::run_blocking([watermarks = paths.watermarks()] { return mark_exported(watermarks); });
  if (!marked) vesk::log::warn(kEntryTarget, "export: failed to update marker", {{"e", marked.error().display()}});
}

}  // namespace vesk::runtime::export_
