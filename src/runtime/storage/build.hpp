// Building the shared stores from the project configuration.
#pragma once

#include <filesystem>
#include <memory>

#include "runtime/config.hpp"
#include "runtime/duration.hpp"
#include "runtime/storage/store.hpp"

namespace vesk::runtime::storage {

struct ProjectSyncLock {
  std::shared_ptr<const SyncLock> lock;
  Duration ttl;  // `lockTtlSeconds`, whole seconds
};

// The lock of a one-shot sync, by `vesk.yaml` of `project_dir` (a missing
// file gives the defaults): a LocalSyncLock over `locks` of the state
// directory for the back end "local" (the directory is not created here).
// Failures are Io: "io error: {}" / "yaml parse error: {}" for the
// configuration, "unknown backend type: {}" for a type other than "local",
// "s3" or "gcs" (compared exactly), and for "s3"/"gcs" the text
// `remote_backend_unavailable` gives.
StorageResult<ProjectSyncLock> build_sync_lock_from_project(const std::filesystem::path& project_dir);

// The three stores serve shares between its controllers, built once.
struct StateStores {
  std::shared_ptr<const SyncLock> lock;
  std::shared_ptr<const SuspendedStore> suspended;
  std::shared_ptr<const ReadinessStore> readiness;
};

// By the configuration's back end: for "local", the stores over `locks`,
// `suspended` and `readiness` of the state directory; failures as above.
StorageResult<StateStores> build_state_stores(const VeskConfig& config);

// "object-store backend '{}' is not available yet"
StorageError remote_backend_unavailable(std::string_view type);

}  // namespace vesk::runtime::storage
