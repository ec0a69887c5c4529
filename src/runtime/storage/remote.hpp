// Sync locks, suspended flags and readiness in an object store, so that
// processes on several machines share them. One object plays all three
// roles over one client.
//
// Keys: "locks/{name}.lock" (a LockInfo), "suspended/{name}.json" (a
// SuspendedInfo), "readiness/{name}.json" ("true" or "false"), all compact
// JSON, below the optional prefix, each name checked first.
//
// Locks are exclusive: a lock is created only where none is, an expired or
// unreadable one is replaced only while it is still the version that was
// judged (a lost race answers false), and a lock is released only while it
// still records the releaser's owner id. A lock write or delete whose answer
// is lost (a dropped connection, a time-out, a 5xx) is judged by reading the
// lock again: our own body there means taken, no lock of ours means released;
// otherwise the failure is returned and nothing of ours is left half done.
//
// The bucket is looked at once, before the first request of the first
// operation, by listing at most one key below the prefix: a HEAD of a key in
// a missing bucket answers 404 without a body, just as for a missing key, so
// without the look a wrong bucket would read as "no object" (no flag, a
// release of nothing). A missing bucket fails that operation and every later
// one; a look that fails otherwise (a time-out, a 503) fails its operation
// and is tried again by the next.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/storage/object_store/client.hpp"
#include "runtime/storage/store.hpp"
#include "support/time.hpp"

namespace vesk::runtime::storage {

class RemoteObjectStore final : public SyncLock, public SuspendedStore, public ReadinessStore {
 public:
  using Clock = std::function<SystemTime()>;

  RemoteObjectStore(std::optional<std::string> prefix, std::shared_ptr<const object_store::ObjectStoreClient> client,
                    Clock clock = {});

  const std::optional<std::string>& prefix() const { return prefix_; }

  StorageResult<bool> acquire(std::string_view name, const Duration& ttl, std::string_view owner_id) const override;
  StorageResult<void> release(std::string_view name, std::string_view owner_id) const override;

  std::string debug_description() const override;
  StorageResult<void> write(const serve::SuspendedInfo& info) const override;
  StorageResult<std::optional<serve::SuspendedInfo>> read(std::string_view asset_name) const override;
  StorageResult<void> remove(std::string_view asset_name) const override;
  StorageResult<bool> exists(std::string_view asset_name) const override;

  StorageResult<void> write_all(const ReadinessMap& readiness) const override;
  StorageResult<ReadinessMap> read_all() const override;

  // Puts the whole file at `local` at the object path of `key` (below the
  // prefix, empty segments dropped) and returns that path. An unreadable
  // file is Io with the OS text; a failed put (or look at the bucket) is Io
  // "upload failed: {}".
  StorageResult<std::string> upload_file(std::string_view key, const std::filesystem::path& local) const;
  // The same with the bytes in hand (read from a descriptor already checked).
  StorageResult<std::string> upload_bytes(std::string_view key, std::string_view body) const;

 private:
  std::string path_of(std::string_view key_text) const;
  StorageResult<std::string> lock_path(std::string_view name) const;
  StorageResult<std::string> flag_path(std::string_view asset_name) const;
  StorageResult<bool> try_create(const std::string& path, const std::string& body) const;
  // Whether the object at `path` is exactly `body` (false when it cannot be read).
  bool holds_body(const std::string& path, const std::string& body) const;

  // Succeeds once the bucket has been seen; see the header's text.
  StorageResult<void> check_bucket() const;

  std::optional<std::string> prefix_;
  std::shared_ptr<const object_store::ObjectStoreClient> client_;
  Clock clock_;
  mutable std::atomic<bool> bucket_seen_{false};
  mutable std::mutex bucket_mu_;                     // one look at a time
  mutable std::optional<StorageError> bucket_missing_;  // under bucket_mu_
};

}  // namespace vesk::runtime::storage
