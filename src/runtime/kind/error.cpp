#include "runtime/kind/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::kind {

std::string KindParseError::display() const {
  switch (kind) {
    case Kind::Yaml: return fmt::format("failed to parse YAML: {}", first);
    case Kind::Validation: return fmt::format("invalid spec for kind {}: {}", first, second);
    case Kind::UnsupportedApiVersion: return fmt::format("unsupported apiVersion '{}': expected '{}'", first, second);
  }
  return first;
}

KindResult<void> validate_env_keys(const subprocess::EnvMap& env, std::string_view kind_name,
                                   std::string_view label) {
  auto checked = subprocess::check_env_keys(env, label);
  if (!checked) return std::unexpected(KindParseError::validation(std::string(kind_name), std::move(checked.error())));
  return {};
}

}  // namespace vesk::runtime::kind
