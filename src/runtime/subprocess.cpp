/*
 * Builds the environment a child process receives: a fixed list of names copied from the host,
 * then declared entries whose values can pull host values in through "${NAME}" templates.
 * build_subprocess_env reads the host's environ, taking all of it only when there are declared
 * entries whose templates might refer to any name. build_subprocess_env_from copies the inherited
 * names and lays base, then overlay, over them through overlay_env. overlay_env checks each key,
 * expands its value with expand and rejects a NUL byte. Failures are SubprocessEnvError values
 * whose display gives the message, which check_env_keys reuses for manifest validation.
 */
#include "runtime/subprocess.hpp"

#include <algorithm>

#include <unistd.h>

#include <fmt/format.h>

#include "support/result.hpp"

namespace vesk::runtime::subprocess {
namespace {

// ASCII only: any byte outside these ranges, including every byte above 0x7F, fails the test.
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A NUL byte inside a message would cut it short wherever it is shown as a C
// text; show it as the two characters "\0".
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

SubprocessEnvError error(SubprocessEnvError::Kind kind, std::string text) {
  return SubprocessEnvError{kind, std::move(text)};
}

// Copies the text between templates unchanged and puts parent's value in place of each "${NAME}",
// then resumes after the closing brace. With A="${B}", the value "x${A}y" becomes "x${B}y" and is
// not expanded again.
EnvResult<std::string> expand(std::string_view value, const EnvMap& parent) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  for (;;) {
    // A lone "$" is copied as text; in "$${A}" the first "$" stays and "${A}" is replaced.
    const std::size_t open = value.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(value.substr(pos));
      return out;
    }
    out.append(value.substr(pos, open - pos));
    // The first "}" closes the template, so "${A${B}}" gives the name "A${B", which fails the name
    // check as InvalidTemplate; "${}" fails it too, being empty.
    const std::size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos)
      return std::unexpected(error(SubprocessEnvError::Kind::InvalidTemplate, "unclosed '${' template"));
    const std::string_view name = value.substr(open + 2, close - open - 2);
    if (!is_valid_env_name(name))
      return std::unexpected(error(SubprocessEnvError::Kind::InvalidTemplate,
                                   fmt::format("invalid variable name '{}' in ${{...}} template", shown(name))));
    // Only names present in parent resolve; a name set to the empty string counts as defined and
    // expands to nothing.
    const auto found = parent.find(std::string(name));
    if (found == parent.end())
      return std::unexpected(error(SubprocessEnvError::Kind::UndefinedVar, std::string(name)));
    out.append(found->second);
    pos = close + 1;
  }
}

}  // namespace

// Only InvalidName passes its text through shown, because a key from a manifest may carry a NUL
// byte.
std::string SubprocessEnvError::display() const {
  switch (kind) {
    case Kind::UndefinedVar:
      return fmt::format("undefined environment variable '{}' referenced in ${{...}} template", text);
    case Kind::InvalidTemplate:
      return fmt::format("invalid ${{...}} template: {}", text);
    case Kind::InvalidName:
      return fmt::format("invalid environment variable name '{}': must match [A-Za-z_][A-Za-z0-9_]*", shown(text));
    case Kind::NulByte:
      return fmt::format("environment variable '{}' has a value containing a NUL byte", text);
  }
  // Reached only for a kind value outside the enumerators; the bare text is returned.
  return text;
}

bool is_valid_env_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) return false;
  for (char c : name.substr(1))
    if (!is_name_char(c)) return false;
  return true;
}

namespace {

// The host's variables that `keep` takes, by name.
template <class Keep>
EnvMap environment_of(Keep keep) {
  EnvMap env;
  // The loop stops at a null environ as well as at the null entry that ends the list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !keep(text.substr(0, eq))) continue;
    // emplace leaves an existing key alone, so a later duplicate never replaces the first.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));  // first one wins
  }
  return env;
}

}  // namespace

EnvMap parent_environment() {
  return environment_of([](std::string_view) { return true; });
}

EnvResult<void> overlay_env(EnvMap& target, const std::optional<EnvMap>& overlay, const EnvMap& parent) {
  // An absent overlay leaves target as it is; an empty one does the same through the loop.
  if (!overlay) return {};
  for (const auto& [key, value] : *overlay) {
    if (!is_valid_env_name(key)) return std::unexpected(error(SubprocessEnvError::Kind::InvalidName, key));
    VESK_TRY(std::string expanded, expand(value, parent));
    // A parent value never holds a NUL byte, so one here came from the literal
    // text; the child would see the value cut short at it.
    if (expanded.find('\0') != std::string::npos)
      return std::unexpected(error(SubprocessEnvError::Kind::NulByte, key));
    // insert_or_assign lets this layer replace an inherited name or an entry from an earlier
    // layer.
    target.insert_or_assign(key, std::move(expanded));
  }
  return {};
}

EnvResult<EnvMap> build_subprocess_env_from(const EnvMap& parent, const std::optional<EnvMap>& base,
                                            const std::optional<EnvMap>& overlay) {
  // Built in a local map and returned only on success, so a caller never sees a partly layered
  // result.
  EnvMap env;
  for (std::string_view name : kInheritedNames) {
    const auto found = parent.find(std::string(name));
    if (found != parent.end()) env.emplace(found->first, found->second);
  }
  // Both layers resolve templates against parent, not against env, so an overlay value "${X}"
  // where X comes only from base fails with UndefinedVar.
  VESK_CHECK(overlay_env(env, base, parent));
  VESK_CHECK(overlay_env(env, overlay, parent));
  return env;
}

EnvResult<EnvMap> build_subprocess_env(const std::optional<EnvMap>& base, const std::optional<EnvMap>& overlay) {
  // Without variables of its own a child reads only the inherited names: a
  // command run every few seconds need not copy the whole host environment.
  const bool expands = (base && !base->empty()) || (overlay && !overlay->empty());
  // With nothing to expand, a parent holding just the inherited names gives the same result as the
  // whole host environment, since only those names are copied.
  if (!expands)
    return build_subprocess_env_from(environment_of([](std::string_view name) {
                                       return std::ranges::find(kInheritedNames, name) != kInheritedNames.end();
                                     }),
                                     base, overlay);
  return build_subprocess_env_from(parent_environment(), base, overlay);
}

// std::map keeps keys sorted, so for keys "1A" and "_b" the reported one is "1A" ('1' sorts before
// '_'), prefixed by label.
Result<void, std::string> check_env_keys(const EnvMap& env, std::string_view label) {
  for (const auto& entry : env) {
    const std::string& key = entry.first;
    if (!is_valid_env_name(key))
      return std::unexpected(
          fmt::format("{}: {}", label, SubprocessEnvError{SubprocessEnvError::Kind::InvalidName, key}.display()));
  }
  return {};
}

}  // namespace vesk::runtime::subprocess
