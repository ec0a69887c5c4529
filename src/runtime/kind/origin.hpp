// The Origin kind: a dbt project whose models compilation takes over as
// Asset, Conditions and Sync resources.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "runtime/kind/error.hpp"
#include "runtime/subprocess.hpp"
#include "support/record_table.hpp"

namespace vesk::runtime::kind {

// The sync that the generated assets use unless they say otherwise.
struct DefaultSync {
  std::string sync;                          // name of a Sync resource
  std::map<std::string, std::string> with;   // its template variables
  friend bool operator==(const DefaultSync&, const DefaultSync&) = default;
};

// `type: DBT`.
struct OriginDbt {
  std::string connection;                    // name of the project's dbt Connection
  std::string project_dir;                   // the dbt project directory, as written
  std::optional<DefaultSync> default_sync;   // absent or null: none
  std::optional<bool> auto_sync;             // absent or null: not given; no default here
  subprocess::EnvMap env;                    // variables for the project's dbt commands
  friend bool operator==(const OriginDbt&, const OriginDbt&) = default;
};

// The spec of an Origin, tagged by `type`.
struct OriginSpec : std::variant<OriginDbt> {
  using variant::variant;
  using Dbt = OriginDbt;

  const OriginDbt& dbt() const { return std::get<OriginDbt>(*this); }

  // `connection` and `projectDir` not empty ("{} must not be empty"), then
  // every `env` key a valid environment-variable name ("env: ...").
  KindResult<void> validate() const;
};

}  // namespace vesk::runtime::kind

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::DefaultSync>() {
  using T = vesk::runtime::kind::DefaultSync;
  return fields("struct DefaultSync", required("sync", &T::sync), with_default("with", &T::with).omit_empty());
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::OriginDbt>() {
  using T = vesk::runtime::kind::OriginDbt;
  return fields("struct variant OriginSpec::Dbt", required("connection", &T::connection),
                required("projectDir", &T::project_dir), optional("defaultSync", &T::default_sync),
                optional("autoSync", &T::auto_sync), with_default("env", &T::env).omit_empty());
}

template <>
constexpr auto vesk::record_variants<vesk::runtime::kind::OriginSpec>() {
  using namespace vesk::runtime::kind;
  return tagged("internally tagged enum OriginSpec", "type", alternative<OriginDbt>("DBT"));
}
