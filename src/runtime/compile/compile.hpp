// Compilation: a resources directory of manifests in, the compiled output
// directory (one YAML file per asset in `assets/`, and `graph.json`) out.
//
// The pipeline, each step ending the call at its first error:
//   1. load the manifests (load_resources);
//   2. expand dbt Origins into resources appended after the loaded ones;
//   3. with an export configuration, append the generated export resources;
//   4. resolve (categorize, check references, expand templates, resolve
//      connections, build the graph, check it for cycles);
//   5. when the first resolved asset with a dbt connection that has dbt Cloud
//      credentials exists, fetch the model-to-jobs map once with that file
//      and attach the job ids (the only asynchronous step);
//   6. write the compiled output (only now is anything written).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "support/blocking_pool.hpp"

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/compile/error.hpp"
#include "runtime/config.hpp"
#include "runtime/kind/kind.hpp"
#include "support/async.hpp"
#include "support/result.hpp"

namespace vesk::runtime::compile {

// ---- Resolution -------------------------------------------------------------------

// Turns every Asset into a self-contained ResolvedAsset and builds the graph.
// Duplicates end it after categorizing; every later problem is collected:
// first the missing Identities of Syncs and Connections (by name), then one
// error per failing asset in asset order (that asset's problems as one
// `Multiple` when several: missing upstreams, its onDrift entries' errors,
// missing Identities of its Command conditions, its connection), then the
// cycles. One error is returned as it is, several as `Multiple`.
// Warnings (multi-model syncs, identities on DuckDB/Snowflake connections,
// readiness) are logged and never fail it.
CompileResult<CompileOutput> resolve(std::vector<kind::VeskKind> documents);

// ---- dbt ------------------------------------------------------------------------

// Step 2: the documents with the resources of every dbt Origin appended.
// Without any Origin the list comes back unchanged and dbt is never run.
// `interrupted` is asked while dbt runs: once it answers true, dbt is killed
// and the expansion fails.
CompileResult<std::vector<kind::VeskKind>> expand_dbt_origins(std::vector<kind::VeskKind> documents,
                                                              const rt::InterruptCheck& interrupted = {});

// dbt model name to the ids of the dbt Cloud jobs that build it.
using ModelJobMap = std::unordered_map<std::string, JobIdSet>;

// The credentials file of the first resolved asset, in order, whose
// connection is a dbt connection with one; none when no asset has such.
std::optional<std::string> dbt_cloud_credentials_file(const CompileOutput& output);

// Step 5's fetch: the account's jobs read with `credentials_file`, mapped by
// the models their steps select. Its request runs on `pool`; the awaiting
// task never blocks on the file or the network.
boost::asio::awaitable<CompileResult<ModelJobMap>> fetch_job_model_mapping(rt::BlockingPool& pool,
                                                                           std::string credentials_file);

// Every asset on a dbt connection with dbt Cloud credentials whose model name
// (its modelName, else its name: what a dbt job's `--select` names) has an
// entry gets a copy of that entry's job ids; the others keep none.
void apply_cloud_job_mapping(CompileOutput& output, const ModelJobMap& map);

// ---- The pipeline ---------------------------------------------------------------

// Steps 1 to 4: everything that needs no runtime. Reads files, writes none;
// the files are parsed on `pool` (and the calling thread) when one is given.
CompileResult<CompileOutput> compile_resources(const std::filesystem::path& resources_dir,
                                               const ExportConfig* export_config,
                                               rt::BlockingPool* pool = nullptr,
                                               const rt::InterruptCheck& interrupted = {});

// The whole pipeline from synchronous code. The fetch of step 5, when there
// is one, runs on a short-lived runtime of its own that is dropped before
// anything is written; failing to create it is `AsyncRuntime`. Must not be
// called from a thread that drives a runtime (use compile_async there).
// `interrupted` is asked on the calling thread while dbt runs and while the
// fetch is awaited; once it answers true the work is stopped (dbt killed),
// nothing is written and the result is an error.
CompileResult<CompileOutput> compile(const std::filesystem::path& resources_dir,
                                     const std::filesystem::path& target_dir, const ExportConfig* export_config,
                                     const rt::InterruptCheck& interrupted = {});

// The same pipeline as a task on a running runtime (serve's): the file work
// of steps 1-4 and 6 runs on `pool`, and the fetch is awaited there too, so
// no second runtime is started and no io thread blocks. `interrupted` is
// asked on a thread of `pool` while dbt runs (it must be safe to call from
// there): once it answers true, dbt is killed, nothing is written and the
// result is an error.
boost::asio::awaitable<CompileResult<CompileOutput>> compile_async(std::filesystem::path resources_dir,
                                                                   std::filesystem::path target_dir,
                                                                   std::optional<ExportConfig> export_config,
                                                                   rt::BlockingPool& pool,
                                                                   rt::InterruptCheck interrupted = {});

// ---- compile_assets -------------------------------------------------------------

// A failure of compile_assets: the configuration's or compilation's, shown
// by its own text.
struct CompileAssetsError {
  std::variant<ConfigError, CompileError> error;
  std::string display() const;
};

// `{"edges":E,"nodes":N,"target":"<target_dir>"}`: compact, keys sorted.
std::string compile_summary_json(const CompileOutput& output, std::string_view target_dir);

// The Python function's engine: with `project_dir`, its `vesk.yaml` is read
// first (a missing file means the defaults) and its `export` section, if
// any, generates the export resources; without it no configuration is read
// at all. Returns the summary JSON. `interrupted` as for compile.
Result<std::string, CompileAssetsError> compile_assets(std::string_view resources_dir,
                                                       std::string_view target_dir,
                                                       std::optional<std::string_view> project_dir,
                                                       const rt::InterruptCheck& interrupted = {});

}  // namespace vesk::runtime::compile
