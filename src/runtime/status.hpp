// Where each selected asset stands, read from the state already on disk and
// without touching a warehouse: its last cached evaluation, the rows of its
// latest sync in the log database, and its suspended flag. Writes nothing,
// and creates no log database where there is none.
//
// JSON (compact, keys in these orders, a left-out key absent rather than null):
//   {"assets":[{"asset":..,"evaluation":{..},"lastSync":[..],"suspended":{..}}, ..]}
// `evaluation`, the `lastSync` rows and `suspended` are written by the same
// record tables as the evaluation cache, the log rows and the suspended flags.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/config.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/log/error.hpp"
#include "runtime/log/store.hpp"
#include "runtime/log/sync.hpp"
#include "runtime/serve/suspended.hpp"
#include "runtime/storage/cache.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/storage/store.hpp"
#include "support/record_table.hpp"
#include "support/result.hpp"

namespace vesk::runtime::status {

struct AssetStatus {
  std::string asset;
  std::optional<evaluate::AssetEvalResult> evaluation;       // nothing cached: absent
  std::optional<std::vector<log::SyncLogEntry>> last_sync;   // no log database, or no rows: absent
  std::optional<serve::SuspendedInfo> suspended;             // not suspended: absent
  friend bool operator==(const AssetStatus&, const AssetStatus&) = default;
};

struct StatusResult {
  std::vector<AssetStatus> assets;  // in the order of the selected names
  friend bool operator==(const StatusResult&, const StatusResult&) = default;
};

// The failing component's error, shown by its own text.
struct StatusError {
  std::variant<compile::CompileError, storage::StorageError, log::LogError> error;

  enum class Kind { Compile, Storage, Log };
  Kind kind() const { return static_cast<Kind>(error.index()); }
  std::string display() const;

  static StatusError compile(compile::CompileError e) { return {std::move(e)}; }
  static StatusError storage(storage::StorageError e) { return {std::move(e)}; }
  static StatusError log(log::LogError e) { return {std::move(e)}; }
};

template <class T>
using StatusResultOr = Result<T, StatusError>;

// One asset: the cache entry (`Storage` when it cannot be read or parsed),
// the latest sync's rows when there is a log store (`Log` on failure; an
// empty list is left out), the suspended flag (`Storage` on failure).
StatusResultOr<AssetStatus> collect_asset_status(std::string_view asset_name, const storage::Cache& cache,
                                                 log::LogStore* log_store, const storage::SuspendedStore& suspended);

// The selected assets (names from resolve_compiled_asset_names; no compiled
// file is read), each through collect_asset_status with the local cache in
// `cache_dir`, the log database at `db_path` (opened with `logs_dir` only when
// a file exists there) and the local suspended flags in `suspended_dir`. The
// first failure ends the call; no partial result is returned.
StatusResultOr<StatusResult> asset_status(const std::filesystem::path& target_dir,
                                          const std::vector<std::string>& selectors,
                                          const std::vector<std::string>& excludes,
                                          const std::filesystem::path& cache_dir,
                                          const std::filesystem::path& db_path,
                                          const std::filesystem::path& logs_dir,
                                          const std::filesystem::path& suspended_dir);

// The compact JSON text of a result.
std::string to_json_text(const StatusResult& result);

// A failure of the Python entry: the current directory's configuration, or
// the status itself.
struct StatusEntryError {
  std::variant<ConfigError, StatusError> error;
  std::string display() const;
};

// The Python function's engine: reads `vesk.yaml` of the current directory
// first (a configuration that cannot be read or parsed fails the call even
// when every path is given), fills each missing path from its state
// directory (`logs.db`, `logs`, `cache/evaluate`, `suspended`: the local
// suspended flags whatever the configured back end), and returns the status
// as compact JSON.
Result<std::string, StatusEntryError> asset_status_entry(
    const std::filesystem::path& target_dir, const std::vector<std::string>& selectors,
    const std::vector<std::string>& excludes, const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& db_path, const std::optional<std::filesystem::path>& logs_dir,
    const std::optional<std::filesystem::path>& suspended_dir);

}  // namespace vesk::runtime::status

template <>
constexpr auto vesk::record_fields<vesk::runtime::status::AssetStatus>() {
  using T = vesk::runtime::status::AssetStatus;
  return fields("struct AssetStatus", required("asset", &T::asset), optional("evaluation", &T::evaluation),
                optional("lastSync", &T::last_sync), optional("suspended", &T::suspended));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::status::StatusResult>() {
  using T = vesk::runtime::status::StatusResult;
  return fields("struct StatusResult", required("assets", &T::assets));
}
