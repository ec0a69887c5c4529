// Sync locks as files "{name}.lock" in one directory (`locks` of the state
// directory).
//
// A lock file is created together with its content in one step (a complete
// temporary file hard-linked into place), so no acquirer ever sees a half
// written lock. Judging an existing lock stale and replacing it, and
// releasing one, happen under an exclusive flock on the directory's guard
// file, so two acquirers can never both replace the same stale lock, nor a
// releaser remove a lock that has just changed hands. Creating a lock where
// none exists needs no guard: link() is atomic.
#pragma once

#include <filesystem>
#include <functional>

#include "runtime/storage/store.hpp"
#include "support/time.hpp"

namespace vesk::runtime::storage {

class LocalSyncLock final : public SyncLock {
 public:
  using Clock = std::function<SystemTime()>;

  // Nothing is created until the first acquire.
  explicit LocalSyncLock(std::filesystem::path dir);
  // With a clock of the caller's (tests).
  LocalSyncLock(std::filesystem::path dir, Clock clock);

  const std::filesystem::path& dir() const { return dir_; }

  StorageResult<bool> acquire(std::string_view name, const Duration& ttl, std::string_view owner_id) const override;
  StorageResult<void> release(std::string_view name, std::string_view owner_id) const override;

  // The guard file's name inside the lock directory.
  static constexpr std::string_view kGuardFileName = ".guard";

 private:
  std::filesystem::path dir_;
  Clock clock_;
};

}  // namespace vesk::runtime::storage
