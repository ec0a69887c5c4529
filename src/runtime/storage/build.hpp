// The one place stores are made: the lock, suspended and readiness stores by
// the configuration's back end, and the local evaluation caches. Nothing else
// constructs a store, so another back end plugs in here alone.
#pragma once

#include <filesystem>
#include <memory>

#include "runtime/config.hpp"
#include "runtime/duration.hpp"
#include "runtime/storage/cache.hpp"
#include "runtime/storage/paths.hpp"
#include "runtime/storage/remote.hpp"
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

// The state paths of the configuration's state directory.
StatePaths state_paths(const VeskConfig& config);

// The evaluation caches are always local files: the whole evaluations in
// `dir`, and the per-condition results in sub-directories of it.
std::shared_ptr<const Cache> build_evaluation_cache(const std::filesystem::path& dir);
std::shared_ptr<const ConditionCache> build_condition_cache(const std::filesystem::path& dir);

// The suspended flags of a local directory, whatever the back end (halt,
// resume and asset status always use the local directory).
std::shared_ptr<const SuspendedStore> build_local_suspended_store(const std::filesystem::path& dir);

// The object-store back end of the `backend` section: "backend.bucket is
// required for remote backends" without a bucket (whatever the type), "s3"
// needs a region ("backend.region is required for s3 backend") and takes its
// credentials and endpoint from the standard AWS environment variables,
// "gcs" its endpoint from STORAGE_EMULATOR_HOST; any other type is "unknown
// backend type: {}". A bucket that could change the request's URL (".", "..",
// or holding "/", "?", "#", "@", ":", "%", white space or a control
// character) is refused naming backend.bucket, and an S3 region that does not
// match [a-z0-9-]+ naming backend.region, before any client is made. A client
// that cannot be built is Io with its text.
StorageResult<std::shared_ptr<const RemoteObjectStore>> create_remote_store(const BackendConfig& backend);

}  // namespace vesk::runtime::storage
