// The one error of reading resource manifests and validating their specs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/subprocess.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind {

struct KindParseError {
  enum class Kind { Yaml, Validation, UnsupportedApiVersion };
  Kind kind;
  std::string first;   // Yaml: the reader's message; Validation: the kind name; UnsupportedApiVersion: found
  std::string second;  // Validation: the message; UnsupportedApiVersion: expected

  static KindParseError yaml(std::string message) { return {Kind::Yaml, std::move(message), {}}; }
  static KindParseError validation(std::string kind_name, std::string message) {
    return {Kind::Validation, std::move(kind_name), std::move(message)};
  }
  static KindParseError unsupported_api_version(std::string found, std::string expected) {
    return {Kind::UnsupportedApiVersion, std::move(found), std::move(expected)};
  }

  // "failed to parse YAML: {}", "invalid spec for kind {}: {}",
  // "unsupported apiVersion '{}': expected '{}'"
  std::string display() const;
  friend bool operator==(const KindParseError&, const KindParseError&) = default;
};

template <class T>
using KindResult = Result<T, KindParseError>;

// Fails with a `Validation` of `kind_name` when a key of `env` is not a valid
// environment-variable name: "{label}: invalid environment variable name ...".
KindResult<void> validate_env_keys(const subprocess::EnvMap& env, std::string_view kind_name,
                                   std::string_view label);

}  // namespace vesk::runtime::kind
