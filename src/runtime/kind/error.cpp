#include "runtime/kind/error.hpp"

#include <fmt/format.h>

#include "support/result.hpp"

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
  VESK_CHECK(subprocess::check_env_keys(env, label),
             [&](std::string why) { return KindParseError::validation(std::string(kind_name), std::move(why)); });
  return {};
}

}  // namespace vesk::runtime::kind
