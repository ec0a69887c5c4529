// The export of the log tables into the warehouse of the export connection,
// table by table and incrementally: the rows after the table's watermark (up
// to the highest rowid read at the start) go to a private JSON-lines file,
// are loaded into the project's staging table `_staging_{table}_{hash}`,
// merged into `{table}`, and only then does the watermark move.
//
// The state directory is the parent of the watermarks directory. One export
// of a table runs at a time per state directory and per temporary directory:
// `{state directory}/export-{table}.lock`, then `vesk-export/{table}.lock` of
// the temporary directory (which guards the JSON-lines file), are held locked
// from before the watermark is read until the watermark is written and the
// file removed; a second run finds one held and fails that table at once.
// The staging table's name carries a hash of the state directory's resolved
// path, so projects exporting into one dataset never share one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/config.hpp"
#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/remote.hpp"

namespace vesk::runtime::export_ {

inline constexpr std::string_view kEngineTarget = "vesk_core::runtime::export";

struct ExportResult {
  std::string table;
  std::int64_t rows_exported = 0;  // -1: the table's export failed
  friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// Where the stage output files of `sync_logs` go: nowhere (the local back
// end), the project's object store, or, when the back end is an object store
// that could not be built, why not; `sync_logs` then fails and keeps its
// watermark, so its files are not passed over.
struct ExportRemote {
  std::shared_ptr<const storage::RemoteObjectStore> store;
  std::optional<std::string> unavailable;  // the storage error's display text

  ExportRemote() = default;
  ExportRemote(std::shared_ptr<const storage::RemoteObjectStore> built) : store(std::move(built)) {}  // NOLINT
  static ExportRemote failed(std::string why) {
    ExportRemote out;
    out.unavailable = std::move(why);
    return out;
  }
};

// What one export run works with. The log store is used from one thread at
// a time (the blocking pool, one step after another).
struct ExportContext {
  std::filesystem::path watermarks;
  kind::connection::Connection* connection = nullptr;  // outlives the run
  std::string dataset;
  std::shared_ptr<log::LogStore> store;
  ExportRemote remote;
};

// "_staging_{table}_{h}", h the first 8 hexadecimal digits of the SHA-256 of
// the state directory's absolute path with its links resolved.
ExportResultOf<std::string> staging_table_name(const std::filesystem::path& state_dir, ExportTable table);

// {temporary directory}/vesk-export, created 0700 when missing; a symbolic
// link there, a non-directory or another user's directory is refused.
ExportResultOf<std::filesystem::path> prepare_export_dir();
// {temporary directory}/vesk-export/{table}.jsonl (the directory prepared).
ExportResultOf<std::filesystem::path> prepare_jsonl_path(ExportTable table);

boost::asio::awaitable<ExportResultOf<ExportResult>> export_table(ExportContext context, ExportTable table);

// Every table in turn (all three when `tables` is empty); a failed table is
// logged and reported with -1, and the next is exported all the same.
boost::asio::awaitable<std::vector<ExportResult>> export_all(ExportContext context, std::vector<ExportTable> tables);

// [{"table":...,"rows_exported":...},...]
std::string results_to_json(const std::vector<ExportResult>& results);

}  // namespace vesk::runtime::export_
