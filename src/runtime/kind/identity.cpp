/*
 * Gives IdentitySpec its two members: env() returns the variable map of whichever alternative the
 * variant holds, and validate() refuses an empty map, then a map with an empty key.
 */
#include "runtime/kind/identity.hpp"

namespace vesk::runtime::kind {
namespace {
constexpr std::string_view kKind = "Identity";
}  // namespace

const subprocess::EnvMap& IdentitySpec::env() const {
  return std::visit([](const auto& spec) -> const subprocess::EnvMap& { return spec.env; },
                    static_cast<const variant&>(*this));
}

KindResult<void> IdentitySpec::validate() const {
  const auto& vars = env();
  if (vars.empty())
    return std::unexpected(KindParseError::validation(std::string(kKind), "spec.env must not be empty"));
  // Tested only after the empty-map check, so a map whose sole key is "" reports the key error
  // rather than the empty-map error.
  if (vars.contains(""))
    return std::unexpected(KindParseError::validation(std::string(kKind), "spec.env keys must not be empty"));
  return {};
}

}  // namespace vesk::runtime::kind
