/*
 * Builds the status report of the selected assets from state already on disk. asset_status_entry
 * loads the configuration and fills in the missing paths. asset_status resolves the names, makes
 * the local evaluation cache and local suspended store, and opens the log database only when
 * something is at its path. collect_asset_status then reads each asset's three parts in turn. The
 * first failure anywhere ends the whole call, carried up as a StatusError or StatusEntryError
 * whose display is the failing component's own text.
 */
#include "runtime/status.hpp"

#include <system_error>
#include <utility>

#include "runtime/select_compiled.hpp"
#include "runtime/storage/build.hpp"
#include "support/json_tree.hpp"
#include "support/record.hpp"

namespace vesk::runtime::status {

namespace stdfs = std::filesystem;

std::string StatusError::display() const {
  return std::visit([](const auto& e) { return std::string(e.display()); }, error);
}

std::string StatusEntryError::display() const {
  return std::visit([](const auto& e) { return std::string(e.display()); }, error);
}

StatusResultOr<AssetStatus> collect_asset_status(std::string_view asset_name, const storage::Cache& cache,
                                                 log::LogStore* log_store, const storage::SuspendedStore& suspended) {
  // All three optional parts start absent, so a part that is not found stays out of the JSON
  // rather than showing as null.
  AssetStatus status{std::string(asset_name), std::nullopt, std::nullopt, std::nullopt};
  VESK_TRY(status.evaluation, cache.read(asset_name), StatusError::storage);
  // Without a log store the last sync stays absent, and an empty row list is also left absent, so
  // "lastSync" is never written as [].
  if (log_store != nullptr) {
    VESK_TRY(auto rows, log_store->latest_sync_log(asset_name), StatusError::log);
    if (!rows.empty()) status.last_sync = std::move(rows);
  }
  // The parts are read in a fixed order (cache, log, suspended flag), and a failure in one stops
  // the rest from being read.
  VESK_TRY(status.suspended, suspended.read(asset_name), StatusError::storage);
  return status;
}

namespace {

// Whether something is at `path` to open as the log database. A link is
// followed: a dangling one counts as nothing there, so opening never creates
// a file through it.
bool log_database_present(const stdfs::path& path) {
  // The error_code overload keeps a permission or other failure from throwing; such a failure
  // gives false, so the log store is skipped rather than opened.
  std::error_code ec;
  return stdfs::exists(path, ec);
}

}  // namespace

StatusResultOr<StatusResult> asset_status(const stdfs::path& target_dir, const std::vector<std::string>& selectors,
                                          const std::vector<std::string>& excludes, const stdfs::path& cache_dir,
                                          const stdfs::path& db_path, const stdfs::path& logs_dir,
                                          const stdfs::path& suspended_dir) {
  VESK_TRY(const auto names, select::resolve_compiled_asset_names(target_dir, selectors, excludes),
           StatusError::compile);
  const auto cache = storage::build_evaluation_cache(cache_dir);
  std::optional<log::LogStore> log_store;
  // Nothing at db_path leaves every asset's last_sync absent and creates no database file.
  if (log_database_present(db_path)) {
    VESK_TRY(auto opened, log::LogStore::open(db_path, logs_dir), StatusError::log);
    log_store.emplace(std::move(opened));
  }
  const auto suspended = storage::build_local_suspended_store(suspended_dir);

  StatusResult result;
  result.assets.reserve(names.size());
  for (const auto& name : names) {
    // The pointer is null when no database was opened. The first asset that fails ends the loop
    // and drops the statuses already gathered.
    VESK_TRY(auto one, collect_asset_status(name, *cache, log_store ? &*log_store : nullptr, *suspended));
    result.assets.push_back(std::move(one));
  }
  return result;
}

std::string to_json_text(const StatusResult& result) { return vesk::to_json_text(result, JsonLayout::Compact); }

Result<std::string, StatusEntryError> asset_status_entry(
    const stdfs::path& target_dir, const std::vector<std::string>& selectors, const std::vector<std::string>& excludes,
    const std::optional<stdfs::path>& cache_dir, const std::optional<stdfs::path>& db_path,
    const std::optional<stdfs::path>& logs_dir, const std::optional<stdfs::path>& suspended_dir) {
  const auto entry_error = [](auto e) { return StatusEntryError{std::move(e)}; };
  // The configuration comes from the process's current directory, not from target_dir, and is read
  // before the paths are looked at.
  VESK_TRY(const VeskConfig config, load_config("."), entry_error);
  const storage::StatePaths state = storage::state_paths(config);
  // Each absent path falls back to the state directory's own. value_or evaluates its argument
  // first, so every state path is computed even when all are given.
  VESK_TRY(const StatusResult result,
           asset_status(target_dir, selectors, excludes, cache_dir.value_or(state.evaluation_cache()),
                        db_path.value_or(state.log_db()), logs_dir.value_or(state.stage_logs()),
                        suspended_dir.value_or(state.suspended())),
           entry_error);
  return to_json_text(result);
}

}  // namespace vesk::runtime::status
