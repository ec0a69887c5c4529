#include "runtime/kind/origin.hpp"

#include "support/result.hpp"

namespace vesk::runtime::kind {
namespace {

constexpr std::string_view kKind = "Origin";

KindResult<void> reject_empty(std::string_view field, const std::string& value) {
  if (!value.empty()) return {};
  return std::unexpected(KindParseError::validation(std::string(kKind), std::string(field) + " must not be empty"));
}

}  // namespace

// Checks connection, then projectDir, each for emptiness, returning the first failure. Only then
// are the env keys passed to validate_env_keys with the kind name and the label "env".
KindResult<void> OriginSpec::validate() const {
  const OriginDbt& spec = dbt();
  VESK_CHECK(reject_empty("connection", spec.connection));
  VESK_CHECK(reject_empty("projectDir", spec.project_dir));
  return validate_env_keys(spec.env, kKind, "env");
}

}  // namespace vesk::runtime::kind
