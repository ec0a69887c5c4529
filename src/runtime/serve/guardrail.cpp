#include "runtime/serve/guardrail.hpp"

namespace vesk::runtime::serve {

std::chrono::seconds backoff_for(std::uint32_t count) {
  // Capped before shifting: 30 << 6 already passes the cap, and a shift by
  // the count itself would be undefined from 32 on.
  if (count >= 7) return kMaxBackoff;
  const std::uint32_t n = count == 0 ? 1 : count;
  return kFirstBackoff * (std::int64_t{1} << (n - 1));
}

bool GuardrailState::is_backoff_active(const std::string& name) const {
  const auto until = backoff_until_.find(name);
  return until != backoff_until_.end() && clock_->now() < until->second;
}

std::uint32_t GuardrailState::record_sync_failure(const std::string& name) {
  auto& count = failures_[name];
  if (count < UINT32_MAX) ++count;
  backoff_until_.insert_or_assign(name, clock_->now() + backoff_for(count));
  return count;
}

void GuardrailState::record_sync_success(const std::string& name) {
  failures_.erase(name);
  backoff_until_.erase(name);
}

}  // namespace vesk::runtime::serve
