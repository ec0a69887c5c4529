/*
 * Runs the compile pipeline from resource files to written target output, in a blocking form and a
 * coroutine form. Both produce documents through compile_resources: loading, dbt Origin expansion,
 * optional export resources, then resolution. When some dbt asset names a dbt Cloud credentials
 * file, both then fetch the job-to-model mapping and attach job ids before writing the output.
 * compile_assets wraps the blocking form: it loads the project config when a project directory is
 * given, and it returns a compact JSON summary.
 */
#include "runtime/compile/compile.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/compile/export_resources.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/compile/output.hpp"
#include "runtime/kind/origin/dbt/cloud.hpp"
#include "runtime/kind/origin/dbt/expand.hpp"
#include "support/json_tree.hpp"
#include "support/async.hpp"

namespace vesk::runtime::compile {

namespace asio = boost::asio;

// ---- dbt ------------------------------------------------------------------------

CompileResult<std::vector<kind::VeskKind>> expand_dbt_origins(std::vector<kind::VeskKind> documents,
                                                              const rt::InterruptCheck& interrupted) {
  // A pass-through: the documents and the interrupt check go to the dbt Origin generator
  // unchanged.
  return kind::origin::dbt::generate(std::move(documents), interrupted);
}

// Only the first dbt asset with a credentials file counts; the callers make one fetch with that
// file and apply its mapping to every asset.
std::optional<std::string> dbt_cloud_credentials_file(const CompileOutput& output) {
  for (const auto& asset : output.assets)
    if (asset.connection)
      if (const auto* dbt = std::get_if<kind::ResolvedDbt>(&*asset.connection); dbt && dbt->dbt_cloud_credentials_file)
        return dbt->dbt_cloud_credentials_file;
  return std::nullopt;
}

asio::awaitable<CompileResult<ModelJobMap>> fetch_job_model_mapping(rt::BlockingPool& pool,
                                                                    std::string credentials_file) {
  auto fetched = co_await kind::origin::dbt::cloud::fetch_job_model_mapping(pool, std::move(credentials_file));
  VESK_CO_TRY(auto map, std::move(fetched),
              [](const kind::origin::dbt::cloud::DbtCloudError& e) { return CompileError::dbt_cloud(e.display()); });
  co_return map;
}

void apply_cloud_job_mapping(CompileOutput& output, const ModelJobMap& map) {
  if (output.assets.empty() || map.empty()) return;
  // Only what dbt builds can be built by a dbt Cloud job: an asset on another
  // connection that shares a model's name gets no job ids.
  const auto built_by_dbt = [](const ResolvedAsset& asset) {
    if (!asset.connection) return false;
    const auto* dbt = std::get_if<kind::ResolvedDbt>(&*asset.connection);
    // A dbt connection without a credentials file counts as not built by dbt Cloud, so its assets
    // get no job ids either.
    return dbt != nullptr && dbt->dbt_cloud_credentials_file.has_value();
  };
  // Matching is by `model_name`; an asset whose model is absent from the map is left untouched.
  for (auto& asset : output.assets)
    if (const auto found = map.find(asset.model_name); found != map.end() && built_by_dbt(asset))
      asset.dbt_cloud_job_ids = found->second;
}

// ---- The pipeline ---------------------------------------------------------------

CompileResult<CompileOutput> compile_resources(const std::filesystem::path& resources_dir,
                                               const ExportConfig* export_config, rt::BlockingPool* pool,
                                               const rt::InterruptCheck& interrupted) {
  VESK_TRY(auto documents, load_resources(resources_dir, pool));
  // Expansion runs before the export resources are appended, so generated export documents never
  // pass through dbt Origin expansion.
  VESK_TRY(documents, expand_dbt_origins(std::move(documents), interrupted));
  if (export_config != nullptr) {
    auto generated = generate_export_resources(*export_config);
    // Reserves once, then moves the generated documents onto the end, so resolution sees them
    // after the loaded ones.
    documents.reserve(documents.size() + generated.size());
    std::move(generated.begin(), generated.end(), std::back_inserter(documents));
  }
  return resolve(std::move(documents));
}

CompileResult<CompileOutput> compile(const std::filesystem::path& resources_dir,
                                     const std::filesystem::path& target_dir, const ExportConfig* export_config,
                                     const rt::InterruptCheck& interrupted) {
  // Parsing and writing spread over the module's blocking pool; without it
  // (its creation failed) the same work runs on this thread alone.
  rt::BlockingPool* pool = nullptr;
  if (auto shared = rt::shared_runtime()) pool = &(*shared)->blocking_pool();
  VESK_TRY(auto output, compile_resources(resources_dir, export_config, pool, interrupted));
  if (auto credentials = dbt_cloud_credentials_file(output)) {
    // The fetch gets a runtime from call_runtime rather than the shared one; a failure to create
    // it becomes an async_runtime compile error.
    VESK_TRY(auto runtime, rt::call_runtime(),
             [](const IoError& e) { return CompileError::async_runtime(e.display()); });
    auto fetched =
        runtime->block_on(fetch_job_model_mapping(runtime->blocking_pool(), std::move(*credentials)), interrupted);
    // An empty `fetched` means block_on stopped on the interrupt check; that case is reported as a
    // dbt Cloud error with the text "interrupted".
    if (!fetched) return std::unexpected(CompileError::dbt_cloud("interrupted"));
    // Otherwise the fetch's own CompileResult is unwrapped, and its error, if any, is returned.
    VESK_TRY(auto map, std::move(*fetched));
    runtime.reset();  // the runtime lives only as long as the fetch
    apply_cloud_job_mapping(output, map);
  }
  // The output is written only after the job ids are applied, so the written output carries them.
  VESK_CHECK(write_output(output, target_dir, pool));
  return output;
}

asio::awaitable<CompileResult<CompileOutput>> compile_async(std::filesystem::path resources_dir,
                                                            std::filesystem::path target_dir,
                                                            std::optional<ExportConfig> export_config,
                                                            rt::BlockingPool& pool, rt::InterruptCheck interrupted) {
  // Loading and resolution block, so they run on the pool. The lambda copies the paths, the config
  // and the check, so they stay valid while the coroutine is suspended. It captures the pool by
  // reference, so the caller must keep the pool alive until the coroutine ends.
  auto prepared = co_await rt::spawn_blocking(pool, [resources_dir, export_config, &pool, interrupted] {
    return compile_resources(resources_dir, export_config ? &*export_config : nullptr, &pool, interrupted);
  });
  VESK_CO_TRY(auto output, std::move(prepared));
  if (auto credentials = dbt_cloud_credentials_file(output)) {
    auto fetched = co_await fetch_job_model_mapping(pool, std::move(*credentials));
    VESK_CO_TRY(auto map, std::move(fetched));
    apply_cloud_job_mapping(output, map);
  }
  // The output moves into a shared_ptr so the blocking write and this coroutine share one
  // instance; after the write it is moved out as the result.
  auto shared = std::make_shared<CompileOutput>(std::move(output));
  auto written = co_await rt::spawn_blocking(pool, [shared, target_dir, &pool] { return write_output(*shared, target_dir, &pool); });
  VESK_CO_CHECK(std::move(written));
  co_return std::move(*shared);
}

// ---- compile_assets -------------------------------------------------------------

std::string CompileAssetsError::display() const {
  // Each alternative of the error variant supplies its own display text.
  return std::visit([](const auto& e) { return e.display(); }, error);
}

std::string compile_summary_json(const CompileOutput& output, std::string_view target_dir) {
  // The JSON object keeps its keys sorted, so the summary always reads edges, nodes, target; for
  // example, a graph with 4 nodes and 3 edges gives "edges" 3, then "nodes" 4, then the target
  // text.
  nlohmann::json summary = nlohmann::json::object();  // keys in ascending order
  summary["edges"] = output.graph.edges.size();
  summary["nodes"] = output.graph.nodes.size();
  summary["target"] = std::string(target_dir);
  return dump_json(summary, JsonLayout::Compact);
}

Result<std::string, CompileAssetsError> compile_assets(std::string_view resources_dir,
                                                       std::string_view target_dir,
                                                       std::optional<std::string_view> project_dir,
                                                       const rt::InterruptCheck& interrupted) {
  const auto wrap = [](auto e) { return CompileAssetsError{std::move(e)}; };
  std::optional<VeskConfig> config;
  if (project_dir) {
    // The config is read only for a given project directory, and its error is wrapped into
    // CompileAssetsError.
    VESK_TRY(config, load_config(std::filesystem::path(std::string(*project_dir))), wrap);
  }
  // Export resources are generated only when a config was loaded and it has an export section.
  const ExportConfig* export_config = config && config->export_config ? &*config->export_config : nullptr;
  VESK_TRY(const auto output, compile(std::filesystem::path(std::string(resources_dir)),
                                      std::filesystem::path(std::string(target_dir)), export_config, interrupted),
           wrap);
  // The summary repeats `target_dir` exactly as passed in, not the path built from it.
  return compile_summary_json(output, target_dir);
}

}  // namespace vesk::runtime::compile
