/*
 * Counts consecutive failed and ineffective syncs per asset and turns each count into a back-off
 * deadline, doubling from 30 s up to 1800 s.
 */
#include "runtime/serve/guardrail.hpp"

namespace vesk::runtime::serve {

std::chrono::seconds backoff_for(std::uint32_t count) {
  // Capped before shifting: 30 << 6 already passes the cap, and a shift by
  // the count itself would be undefined from 32 on.
  if (count >= 7) return kMaxBackoff;
  const std::uint32_t n = count == 0 ? 1 : count;
  // E.g. count 3: n = 3, 30 s × 4 = 120 s; count 6 gives 960 s.
  return kFirstBackoff * (std::int64_t{1} << (n - 1));
}

bool GuardrailState::is_backoff_active(const std::string& name) const {
  const auto until = backoff_until_.find(name);
  // Without an entry there is no back-off; a deadline equal to now counts as passed.
  return until != backoff_until_.end() && clock_->now() < until->second;
}

void GuardrailState::back_off(const std::string& name, std::uint32_t count) {
  const Instant until = clock_->now() + backoff_for(count);
  auto [at, inserted] = backoff_until_.try_emplace(name, until);
  // An existing later deadline wins, so a shorter back-off never cuts a longer one short.
  if (!inserted && at->second < until) at->second = until;
}

std::uint32_t GuardrailState::record_sync_failure(const std::string& name) {
  auto& count = failures_[name];
  // Saturates at UINT32_MAX instead of wrapping to zero.
  if (count < UINT32_MAX) ++count;
  back_off(name, count);
  return count;
}

std::uint32_t GuardrailState::record_ineffective_sync(const std::string& name) {
  auto& count = ineffective_[name];
  if (count < UINT32_MAX) ++count;
  back_off(name, count);
  return count;
}

void GuardrailState::clear_ineffective(const std::string& name) { ineffective_.erase(name); }

void GuardrailState::record_sync_success(const std::string& name) {
  failures_.erase(name);
  backoff_until_.erase(name);
}

}  // namespace vesk::runtime::serve
