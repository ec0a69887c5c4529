/*
 * Checks a Sync spec's steps and picks each step's time-out; validation goes through pre, run and
 * post in turn and stops at the first broken rule.
 */
#include "runtime/kind/sync.hpp"

#include <fmt/format.h>

namespace vesk::runtime::kind {
namespace {

constexpr std::string_view kKind = "Sync";

}  // namespace

KindResult<void> SyncStep::validate(std::string_view label) const {
  if (args.empty())
    return std::unexpected(KindParseError::validation(std::string(kKind), fmt::format("{}.args must not be empty", label)));
  // The env names are checked under the label with ".env" appended, so the post step's errors name
  // "post.env".
  return validate_env_keys(env, kKind, fmt::format("{}.env", label));
}

KindResult<void> SyncSpec::validate() const {
  if (pre) VESK_CHECK(pre->validate("pre"));
  VESK_CHECK(run.validate("run"));
  if (post) VESK_CHECK(post->validate("post"));
  return {};
}

Duration SyncSpec::step_timeout(const SyncStep& step, const Duration& default_timeout) const {
  if (step.timeout) return *step.timeout;
  if (timeout) return *timeout;
  return default_timeout;
}

}  // namespace vesk::runtime::kind
