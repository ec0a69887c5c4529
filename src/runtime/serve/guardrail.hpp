// Consecutive sync failures and the back-off that follows each; and apart
// from them, consecutive syncs that reported success but left their asset
// not Ready (ineffective syncs), which back off the same way but never count
// towards a suspension.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "runtime/serve/clock.hpp"

namespace vesk::runtime::serve {

inline constexpr std::chrono::seconds kFirstBackoff{30};
inline constexpr std::chrono::seconds kMaxBackoff{1800};
// The consecutive failed syncs that suspend an asset.
inline constexpr std::uint32_t kSuspendAfterFailures = 3;

// 30 s × 2^(count−1), at most 1800 s (from count 7 on); count 0 counts as 1.
std::chrono::seconds backoff_for(std::uint32_t count);

class GuardrailState {
 public:
  explicit GuardrailState(const Clock& clock) : clock_(&clock) {}

  // True while now is strictly before the name's deadline.
  bool is_backoff_active(const std::string& name) const;
  // One more failure; the deadline becomes now + its back-off unless a later
  // one is already set. The new count.
  std::uint32_t record_sync_failure(const std::string& name);
  // Clears the failure count and the deadline; the ineffective count stays
  // (only a Ready check after a sync, or a release, shows a sync worked).
  void record_sync_success(const std::string& name);
  // One more ineffective sync, backing off as a failure would (the later
  // deadline wins). The new count.
  std::uint32_t record_ineffective_sync(const std::string& name);
  void clear_ineffective(const std::string& name);

  const std::map<std::string, std::uint32_t>& failures() const { return failures_; }
  const std::map<std::string, std::uint32_t>& ineffective() const { return ineffective_; }
  const std::map<std::string, Instant>& backoff_until() const { return backoff_until_; }

 private:
  void back_off(const std::string& name, std::uint32_t count);

  const Clock* clock_;
  std::map<std::string, std::uint32_t> failures_;
  std::map<std::string, std::uint32_t> ineffective_;
  std::map<std::string, Instant> backoff_until_;
};

}  // namespace vesk::runtime::serve
