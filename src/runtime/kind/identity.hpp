// The Identity kind: a named set of environment variables that carry
// credentials. Connections, syncs and Command conditions name an Identity;
// whoever uses one expands the "${...}" references in its values.
#pragma once

#include <variant>

#include "runtime/kind/error.hpp"
#include "runtime/subprocess.hpp"
#include "support/record_table.hpp"

namespace vesk::runtime::kind {

// `type: env`: the variables themselves.
struct IdentityEnv {
  subprocess::EnvMap env;
  friend bool operator==(const IdentityEnv&, const IdentityEnv&) = default;
};

// The spec of an Identity, tagged by `type`.
struct IdentitySpec : std::variant<IdentityEnv> {
  using variant::variant;
  using Env = IdentityEnv;

  // The variables, whatever the variant.
  const subprocess::EnvMap& env() const;

  // "spec.env must not be empty", then "spec.env keys must not be empty".
  // Values are free, and keys are not held to the environment-name rule.
  KindResult<void> validate() const;
};

}  // namespace vesk::runtime::kind

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::IdentityEnv>() {
  using T = vesk::runtime::kind::IdentityEnv;
  return fields("struct variant IdentitySpec::Env", required("env", &T::env));
}

template <>
constexpr auto vesk::record_variants<vesk::runtime::kind::IdentitySpec>() {
  using namespace vesk::runtime::kind;
  return tagged("internally tagged enum IdentitySpec", "type", alternative<IdentityEnv>("env"));
}
