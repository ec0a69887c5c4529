#include "runtime/storage/build.hpp"

#include <fmt/format.h>

#include "runtime/storage/local.hpp"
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
  return ProjectSyncLock{std::make_shared<const LocalSyncLock>(config.vesk_dir / "locks"),
                         Duration::from_secs(config.lock_ttl_seconds)};
}

StorageResult<StateStores> build_state_stores(const VeskConfig& config) {
  VESK_CHECK(require_local_backend(config.backend));
  return StateStores{std::make_shared<const LocalSyncLock>(config.vesk_dir / "locks"),
                     std::make_shared<const LocalSuspendedStore>(config.vesk_dir / "suspended"),
                     std::make_shared<const LocalReadinessStore>(config.vesk_dir / "readiness")};
}

}  // namespace vesk::runtime::storage
