/*
 * Turns clock readings into whole epoch seconds; make_lock_info stamps a new lock with that value,
 * and is_expired compares against it.
 */
#include "runtime/storage/lock.hpp"

#include <chrono>

namespace vesk::runtime::storage {

EpochSeconds epoch_seconds(SystemTime now) {
  const auto since = now.time_since_epoch();
  // A time before the epoch becomes 0 plus a flag.
  if (since.count() < 0) return {0, true};
  return {static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()), false};
}

LockInfo make_lock_info(std::string owner, std::uint64_t ttl_secs, SystemTime now) {
  return LockInfo{std::move(owner), epoch_seconds(now).secs, ttl_secs};
}

bool is_expired(const LockInfo& lock, SystemTime now) {
  const EpochSeconds at = epoch_seconds(now);
  if (at.before_epoch) return false;
  std::uint64_t deadline = 0;
  // For example, a lock acquired at 100 with a ttl of 30 expires from second 131; an overflowing
  // sum never expires.
  if (__builtin_add_overflow(lock.acquired_at_epoch_secs, lock.ttl_secs, &deadline)) return false;
  return at.secs > deadline;
}

}  // namespace vesk::runtime::storage
