// The environment of child processes: user commands (Command conditions, sync
// steps, dbt) never inherit the host's environment. They get a few variables
// copied from the host, then the entries their resource declares, whose values
// may refer to host variables as "${NAME}".
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vesk::runtime::subprocess {

// Name to value; names are unique and the order carries no meaning.
using EnvMap = std::map<std::string, std::string>;

// The only variables a child takes from the host, in this order.
inline constexpr std::array<std::string_view, 9> kInheritedNames = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"};

struct SubprocessEnvError {
  enum class Kind {
    UndefinedVar,     // text: the referenced name
    InvalidTemplate,  // text: a description
    InvalidName,      // text: the offending key
    NulByte,          // text: the key whose value holds a NUL byte
  };
  Kind kind;
  std::string text;

  // "undefined environment variable '{}' referenced in ${...} template",
  // "invalid ${...} template: {}",
  // "invalid environment variable name '{}': must match [A-Za-z_][A-Za-z0-9_]*",
  // "environment variable '{}' has a value containing a NUL byte".
  std::string display() const;

  friend bool operator==(const SubprocessEnvError&, const SubprocessEnvError&) = default;
};

template <class T>
using EnvResult = Result<T, SubprocessEnvError>;

// [A-Za-z_][A-Za-z0-9_]*, ASCII only.
bool is_valid_env_name(std::string_view name);

// A snapshot of the whole environment of this process, read from `environ`
// without changing it. Entries are kept byte for byte; an entry without "=" is
// skipped, and of two entries with one name the first wins (as getenv sees it).
EnvMap parent_environment();

// Lays `overlay` over `target`, entry by entry in the map's order: the key must
// be a valid name, "${NAME}" references in the value are replaced by the
// parent's values (the expansion is not scanned again; a "$" not followed by
// "{" stays as it is), and the entry replaces one of the same key. On failure
// `target` may hold the entries laid before the faulty one.
EnvResult<void> overlay_env(EnvMap& target, const std::optional<EnvMap>& overlay, const EnvMap& parent);

// The environment for a child: the inherited names the parent has, then
// `base`, then `overlay`, a later entry replacing an earlier one; references
// resolve against the whole parent environment. All or nothing.
EnvResult<EnvMap> build_subprocess_env_from(const EnvMap& parent, const std::optional<EnvMap>& base,
                                            const std::optional<EnvMap>& overlay);

// The same against this process's environment at the moment of the call.
EnvResult<EnvMap> build_subprocess_env(const std::optional<EnvMap>& base, const std::optional<EnvMap>& overlay);

// Manifest validation of an `env` map's keys (values are not looked at): the
// message "{label}: {InvalidName text}" for the first key, in map order, that
// is not a valid name. The manifest layer wraps it as its validation error of
// the given kind.
Result<void, std::string> check_env_keys(const EnvMap& env, std::string_view label);

}  // namespace vesk::runtime::subprocess
