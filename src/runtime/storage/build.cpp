#include "runtime/storage/build.hpp"

#include <fmt/format.h>

#include "runtime/storage/local.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/storage/local_lock.hpp"

namespace vesk::runtime::storage {
namespace {

// Accepts "local" and refuses everything else with the right text.
StorageResult<void> require_local_backend(const BackendConfig& backend) {
  if (backend.type == "local") return {};
  if (backend.type == "s3" || backend.type == "gcs") return std::unexpected(remote_backend_unavailable(backend.type));
  return std::unexpected(StorageError::io_text(fmt::format("unknown backend type: {}", backend.type)));
}

}  // namespace

StorageError remote_backend_unavailable(std::string_view type) {
  return StorageError::io_text(fmt::format("object-store backend '{}' is not available yet", type));
}

StorageResult<ProjectSyncLock> build_sync_lock_from_project(const std::filesystem::path& project_dir) {
  VESK_TRY(const VeskConfig config, load_config(project_dir),
           [](const ConfigError& e) { return StorageError::io_text(e.display()); });
  VESK_CHECK(require_local_backend(config.backend));
  return ProjectSyncLock{std::make_shared<const LocalSyncLock>(state_paths(config).locks()),
                         Duration::from_secs(config.lock_ttl_seconds)};
}

StorageResult<StateStores> build_state_stores(const VeskConfig& config) {
  VESK_CHECK(require_local_backend(config.backend));
  const StatePaths paths = state_paths(config);
  return StateStores{std::make_shared<const LocalSyncLock>(paths.locks()),
                     std::make_shared<const LocalSuspendedStore>(paths.suspended()),
                     std::make_shared<const LocalReadinessStore>(paths.readiness())};
}

StatePaths state_paths(const VeskConfig& config) { return StatePaths{config.vesk_dir}; }

std::shared_ptr<const Cache> build_evaluation_cache(const std::filesystem::path& dir) {
  return std::make_shared<const LocalCache>(dir);
}

std::shared_ptr<const ConditionCache> build_condition_cache(const std::filesystem::path& dir) {
  return std::make_shared<const LocalConditionCache>(dir);
}

std::shared_ptr<const SuspendedStore> build_local_suspended_store(const std::filesystem::path& dir) {
  return std::make_shared<const LocalSuspendedStore>(dir);
}

}  // namespace vesk::runtime::storage
