#include "runtime/storage/build.hpp"

#include <fmt/format.h>

#include "runtime/storage/local.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/storage/local_lock.hpp"
#include "runtime/storage/object_store/gcs.hpp"
#include "runtime/storage/object_store/s3.hpp"

namespace vesk::runtime::storage {
namespace {

StorageError unknown_type(const BackendConfig& backend) {
  return StorageError::io_text(fmt::format("unknown backend type: {}", backend.type));
}

bool is_remote(const BackendConfig& backend) { return backend.type == "s3" || backend.type == "gcs"; }

StorageError client_failure(const object_store::ObjectStoreError& e) { return StorageError::io_text(e.display()); }

}  // namespace

StorageResult<std::shared_ptr<const RemoteObjectStore>> create_remote_store(const BackendConfig& backend) {
  if (!backend.bucket) return std::unexpected(StorageError::io_text("backend.bucket is required for remote backends"));
  std::shared_ptr<const object_store::ObjectStoreClient> client;
  if (backend.type == "s3") {
    if (!backend.region) return std::unexpected(StorageError::io_text("backend.region is required for s3 backend"));
    VESK_TRY(auto s3, object_store::s3_client_from_env(*backend.bucket, *backend.region), client_failure);
    client = std::make_shared<const object_store::S3Client>(std::move(s3));
  } else if (backend.type == "gcs") {
    VESK_TRY(client, object_store::gcs_client_from_env(*backend.bucket), client_failure);
  } else {
    return std::unexpected(unknown_type(backend));
  }
  return std::make_shared<const RemoteObjectStore>(backend.prefix, std::move(client));
}

StorageResult<ProjectSyncLock> build_sync_lock_from_project(const std::filesystem::path& project_dir) {
  VESK_TRY(const VeskConfig config, load_config(project_dir),
           [](const ConfigError& e) { return StorageError::io_text(e.display()); });
  const Duration ttl = Duration::from_secs(config.lock_ttl_seconds);
  if (config.backend.type == "local")
    return ProjectSyncLock{std::make_shared<const LocalSyncLock>(state_paths(config).locks()), ttl};
  if (!is_remote(config.backend)) return std::unexpected(unknown_type(config.backend));
  VESK_TRY(auto remote, create_remote_store(config.backend));
  return ProjectSyncLock{std::move(remote), ttl};
}

StorageResult<StateStores> build_state_stores(const VeskConfig& config) {
  if (is_remote(config.backend)) {
    VESK_TRY(auto remote, create_remote_store(config.backend));
    return StateStores{remote, remote, remote};
  }
  if (config.backend.type != "local") return std::unexpected(unknown_type(config.backend));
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
