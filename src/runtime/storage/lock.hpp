// The content of one sync lock and the rule that says when it has expired.
#pragma once

#include <cstdint>
#include <string>

#include "support/record_table.hpp"
#include "support/time.hpp"

namespace vesk::runtime::storage {

struct LockInfo {
  std::string execution_id;                 // the holder's owner id
  std::uint64_t acquired_at_epoch_secs = 0;  // 0 when the clock read a time before the epoch
  std::uint64_t ttl_secs = 0;                // whole seconds

  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// Whole seconds since the Unix epoch, the fraction dropped, and whether the
// clock reads a time before the epoch (then `secs` is 0).
struct EpochSeconds {
  std::uint64_t secs = 0;
  bool before_epoch = false;
};
EpochSeconds epoch_seconds(SystemTime now);

// A new lock for `owner` taken at `now`.
LockInfo make_lock_info(std::string owner, std::uint64_t ttl_secs, SystemTime now);

// Expired when `now` in whole seconds is strictly past acquired + ttl: a lock
// taken at T with a time to live of N is live through second T+N. A sum past
// the u64 range never expires; with the clock before the epoch nothing does.
bool is_expired(const LockInfo& lock, SystemTime now);

}  // namespace vesk::runtime::storage

template <>
constexpr auto vesk::record_fields<vesk::runtime::storage::LockInfo>() {
  using T = vesk::runtime::storage::LockInfo;
  return fields("struct LockInfo", required("execution_id", &T::execution_id),
                required("acquired_at_epoch_secs", &T::acquired_at_epoch_secs), required("ttl_secs", &T::ttl_secs));
}
