// dbt Origins become ordinary resources: for every Origin, dbt compiles its
// project, the manifest it writes is converted, and the results are appended
// to the loaded resources; then sources that read another Origin's model are
// replaced by that model's Asset (the mesh).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/kind/origin/dbt/convert.hpp"
#include "runtime/kind/origin/dbt/manifest.hpp"
#include "runtime/subprocess.hpp"

namespace vesk::runtime::kind::origin::dbt {

using compile::CompileError;
template <class T>
using CompileResult = Result<T, CompileError>;

// One Origin joined with its dbt Connection; owned copies.
struct DbtOriginConfig {
  std::string name;
  std::string project_dir;
  std::string profile;  // empty when the Origin names no dbt Connection
  std::optional<std::string> target;
  std::optional<std::string> profiles_dir;
  subprocess::EnvMap env;
};

// The warehouse relation a model writes; equal by database, schema and
// identifier (lower-cased), whatever its Origin and Asset.
struct Relation {
  std::string database;
  std::string schema;
  std::string identifier;
  std::string origin;
  std::string asset;
  friend bool operator==(const Relation& a, const Relation& b) {
    return a.database == b.database && a.schema == b.schema && a.identifier == b.identifier;
  }
};

// One configuration per Origin resource, in list order. The Origin's
// `connection` is looked up among the dbt Connections (the later of two with
// one name wins); none found: empty profile, no target, no profiles dir.
std::vector<DbtOriginConfig> collect_dbt_origin_configs(const std::vector<VeskKind>& resources);

// (Origin name, project directory as written) for every Origin, in list order.
std::vector<std::pair<std::string, std::string>> origin_dirs(const std::vector<VeskKind>& resources);

// `dbt compile --project-dir {dir} --profile {profile} [--target {t}]
// [--profiles-dir {d}]` in this process's working directory with only the
// inherited variables and `env`, then the text of
// `{project_dir}/target/manifest.json`. `interrupted` (see
// process::run_blocking) is asked while dbt runs; once it answers true, dbt
// and whatever it started are killed and the result is an OriginExpansion
// error.
CompileResult<std::string> load_manifest(const std::string& project_dir, const std::string& profile,
                                         const std::optional<std::string>& target,
                                         const std::optional<std::string>& profiles_dir,
                                         const subprocess::EnvMap& env,
                                         const std::function<bool()>& interrupted = {});

// How `dbt debug` failed: with dbt's trimmed standard output, or with nothing
// when dbt could not be started.
struct DbtDebugFailure {
  std::optional<std::string> output;
  // "dbt debug failed: {output}", or "dbt command not found".
  std::string display() const;
};

// `dbt debug --project-dir {dir} --profile {profile} [--target {t}]` with this
// process's whole environment.
Result<void, DbtDebugFailure> run_dbt_debug(const std::string& project_dir, const std::string& profile,
                                            const std::optional<std::string>& target);

// The Relations of one Origin's models that have a database and a schema.
std::vector<Relation> build_model_relations(std::string_view origin_name, const DbtManifest& manifest);

// The loaded resources, then every Origin's generated resources, Origin after
// Origin, with the mesh applied. Without Origins the list comes back as it is
// and dbt is not run. The "vesk-skip-sync" Sync is generated once however
// many Origins test sources; a generated name that breaks the naming rules
// fails the expansion. `interrupted` as for load_manifest.
CompileResult<std::vector<VeskKind>> generate(std::vector<VeskKind> resources,
                                             const std::function<bool()>& interrupted = {});

}  // namespace vesk::runtime::kind::origin::dbt
