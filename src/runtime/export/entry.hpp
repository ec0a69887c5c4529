// What the three export functions do around the engine: the export
// connection, the dry-run counts, and the automatic export behind its marker.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/config.hpp"
#include "runtime/duration.hpp"
#include "runtime/export/engine.hpp"
#include "runtime/kind/connection/connection.hpp"

namespace vesk::runtime::export_ {

inline constexpr std::string_view kEntryTarget = "vesk_core::interface::export";

struct DryRunResult {
  std::string table;
  std::int64_t count = 0;
  std::optional<std::int64_t> file_count;  // only for sync_logs
  friend bool operator==(const DryRunResult&, const DryRunResult&) = default;
};

// The Connection `name` of `resources_dir`, resolved with the loaded
// Identities and connected with `default_timeout` where it has none.
// Loading and resolution failures are Io with their text. Blocking.
ExportResultOf<std::unique_ptr<kind::connection::Connection>> resolve_export_connection(
    const std::filesystem::path& resources_dir, std::string_view name, DurationValue default_timeout);

// The object store of an object-store back end ("s3", "gcs"), or the
// storage error's text when it cannot be built; nothing for any other back
// end. Blocking.
ExportRemote remote_for_backend(const BackendConfig& backend);

// The body of `export_logs`.
boost::asio::awaitable<ExportResultOf<std::vector<ExportResult>>> export_for_config(
    VeskConfig config, std::filesystem::path resources_dir, std::optional<std::string> select);

// The body of `export_dry_run`; runs on the calling thread.
ExportResultOf<std::vector<DryRunResult>> dry_run_for_config(const VeskConfig& config,
                                                              const std::optional<std::string>& select);
ExportResultOf<std::vector<DryRunResult>> dry_run_all(const std::filesystem::path& db_path,
                                                       const std::filesystem::path& logs_dir,
                                                       const std::filesystem::path& watermarks,
                                                       std::vector<ExportTable> tables);
std::string dry_run_to_json(const std::vector<DryRunResult>& results);

// The body of `try_export`: never fails; what goes wrong is logged as WARN.
boost::asio::awaitable<void> try_export(std::filesystem::path resources_dir, std::filesystem::path project_dir);

}  // namespace vesk::runtime::export_
