/*
 * Runs one sync of a compiled asset: it resolves the sync spec, checks dbt Cloud for running jobs
 * unless forced, counts the table's rows when the asset connects to BigQuery, and runs the stages.
 * It then logs the execution and links evaluations to it, re-evaluates when no stage subset was
 * named, counts rows again, and writes an inspection record when a state directory is given. Only
 * the spec, the dbt Cloud check, the stage execution and the log write can fail the workflow;
 * inspection, re-evaluation, linking and cache problems only warn. One BigQuery connection, opened
 * before the stages, serves both counts.
 */
#include "runtime/sync/workflow.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "runtime/evaluate/asset_run.hpp"
#include "runtime/inspect/bigquery.hpp"
#include "runtime/inspect/store.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/kind/origin/dbt/cloud.hpp"
#include "runtime/storage/paths.hpp"
#include "runtime/sync/execute.hpp"
#include "support/async.hpp"
#include "support/log.hpp"
#include "support/out_of_memory.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace vesk::runtime::sync {

// The events of the workflow keep the target users filter sync events by.
constexpr std::string_view kTarget = "vesk_core::runtime::sync";

namespace {

// The warehouse access for row counts of a BigQuery asset; lives for one
// workflow.
struct BqInspectConn {
  // The project and dataset of the BigQuery connection, which address the counted table.
  std::string project;
  std::string dataset;
  std::unique_ptr<kind::connection::Connection> connection;
};

boost::asio::awaitable<std::optional<BqInspectConn>> connect_for_inspection(const compile::CompiledAsset& asset,
                                                                           Duration default_timeout) {
  // Only a BigQuery connection is inspected; an asset without a connection, or with another kind,
  // gets no row counts and no warning.
  if (!asset.connection) co_return std::nullopt;
  const auto* bigquery = std::get_if<kind::ResolvedBigQuery>(&*asset.connection);
  if (bigquery == nullptr) co_return std::nullopt;
  // Connecting blocks, so it runs on the blocking pool with its own copy of the resolved
  // connection; a failure turns inspection off for the whole workflow.
  auto connected = co_await rt::run_blocking([resolved = *asset.connection, timeout = default_timeout.value()] {
    return kind::connection::connect(resolved, timeout);
  });
  if (!connected) {
    vesk::log::warn(kTarget, "inspection: failed to connect", {{"error", connected.error().display()}});
    co_return std::nullopt;
  }
  co_return BqInspectConn{bigquery->project, bigquery->dataset, std::move(*connected)};
}

// The table the row counts look at: the spec's model name, else the asset's.
std::string counted_table(const compile::CompiledAsset& asset) {
  return asset.spec.model_name.value_or(asset.metadata.name);
}

// The counted table's row count, or none (warned) when it cannot be taken.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_row_count(const BqInspectConn& conn, std::string table) {
  auto count = co_await inspect::bigquery::fetch_row_count_value(*conn.connection, conn.project, conn.dataset,
                                                                 std::move(table));
  if (!count) {
    vesk::log::warn(kTarget, "inspection: failed to fetch row count", {{"error", count.error().display()}});
    co_return std::nullopt;
  }
  co_return std::move(*count);
}

// The label of the counted table's type; none when the type is unknown or
// cannot be asked (not warned).
boost::asio::awaitable<std::optional<std::string>> fetch_table_label(const BqInspectConn& conn, std::string table) {
  auto type = co_await inspect::bigquery::resolve_object_type(*conn.connection, conn.project, conn.dataset,
                                                              std::move(table));
  // The outer check catches a failed query and the inner one an unknown type; both give none.
  if (!type || !*type) co_return std::nullopt;
  co_return table_type_label(**type);
}

// Evaluates the asset again after its sync, caches the result and links it
// to the execution. Every failure only warns and ends this phase (a cache
// failure still leaves the link to be made).
boost::asio::awaitable<void> re_evaluate_and_link(Duration default_timeout, compile::CompiledAsset asset,
                                                  std::shared_ptr<const storage::Cache> cache,
                                                  std::shared_ptr<log::LogStore> log_store, std::string execution_id) {
  // The re-evaluation uses the sync's cache and log store, so its result is cached and logged like
  // any evaluation.
  evaluate::AssetRunContext context{.default_timeout = default_timeout.value(), .cache = cache, .log = log_store};
  auto run =
      co_await evaluate::run_asset(std::move(context), std::make_shared<const compile::CompiledAsset>(std::move(asset)));
  if (!run) {
    // Failures while connecting and failures of the evaluation itself are reported under different
    // messages.
    if (run.error().at_connect()) {
      vesk::log::warn(kTarget, "post-sync re-evaluation failed: connection error",
                      {{"error", SyncError::connection(*run.error().connect).display()}});
    } else {
      vesk::log::warn(kTarget, "post-sync re-evaluation failed",
                      {{"error", SyncError::evaluate(run.error().error).display()}});
    }
    co_return;
  }
  // A cache failure only warns; the new evaluation is still linked to the execution.
  warn_cache_failure(run->cache_error);
  co_await link_evaluation(std::move(log_store), std::move(execution_id), std::move(run->result.evaluation_id));
}

}  // namespace

SyncResult<kind::SyncSpec> resolve_sync_spec(const compile::CompiledAsset& asset) {
  // Only the first on_drift entry's sync is used; an asset with no entry fails with SpecNotDefined
  // naming the asset.
  if (asset.spec.on_drift.empty()) return std::unexpected(SyncError::spec_not_defined(asset.metadata.name));
  return asset.spec.on_drift.front().sync;
}

boost::asio::awaitable<SyncResult<void>> preflight_check_dbt_cloud(compile::CompiledAsset asset) {
  namespace cloud = kind::origin::dbt::cloud;
  // Without job ids the check passes and no credentials are needed. With ids, even an empty list,
  // a dbt connection with a credentials file is required before an empty list is allowed to pass.
  if (!asset.spec.dbt_cloud_job_ids) co_return SyncResult<void>{};
  const auto* dbt = asset.connection ? std::get_if<kind::ResolvedDbt>(&*asset.connection) : nullptr;
  if (dbt == nullptr || !dbt->dbt_cloud_credentials_file) {
    co_return std::unexpected(SyncError::dbt_cloud(
        fmt::format("asset '{}' has dbt_cloud_job_ids but no dbt Cloud credentials in connection", asset.metadata.name)));
  }
  if (asset.spec.dbt_cloud_job_ids->empty()) co_return SyncResult<void>{};

  std::optional<cloud::DbtCloudResult<std::vector<cloud::RunningJob>>> checked;
  std::string failure;
  try {
    checked.emplace(co_await cloud::preflight_check(*dbt->dbt_cloud_credentials_file, *asset.spec.dbt_cloud_job_ids));
  } catch (const std::exception& e) {
    pass_out_of_memory();
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // A check that did not finish must never pass as one that found nothing.
  if (!checked) co_return std::unexpected(SyncError::dbt_cloud(fmt::format("dbt Cloud check did not complete: {}", failure)));
  VESK_CO_TRY(const std::vector<cloud::RunningJob> running, std::move(*checked),
              [](const cloud::DbtCloudError& e) { return SyncError::dbt_cloud(e.display()); });
  if (running.empty()) co_return SyncResult<void>{};
  std::string lines;
  // Each running job becomes one line, separated by newlines; jobs 12 (running) and 15 (queued)
  // give "  job-12 (running)\n  job-15 (queued)".
  for (const cloud::RunningJob& job : running)
    lines += fmt::format("{}  job-{} ({})", lines.empty() ? "" : "\n", job.job_id, job.status);
  co_return std::unexpected(SyncError::dbt_cloud(fmt::format(
      "dbt Cloud has running jobs that include asset '{}':\n{}\nUse --force to override.", asset.metadata.name, lines)));
}

// Maps the warehouse's table type texts to the words a comparison label uses; any other text is
// returned unchanged.
std::string table_type_label(std::string_view table_type) {
  if (table_type == "BASE TABLE") return "table";
  if (table_type == "VIEW") return "view";
  if (table_type == "EXTERNAL") return "external table";
  if (table_type == "SNAPSHOT") return "snapshot";
  if (table_type == "MATERIALIZED VIEW") return "materialized view";
  return std::string(table_type);
}

void write_inspection(const std::filesystem::path& vesk_dir, const std::string& asset_name,
                      const std::string& execution_id, const std::string& finished_at,
                      const std::optional<std::string>& label, const std::string& table,
                      const std::optional<nlohmann::json>& before, const std::optional<nlohmann::json>& after) {
  inspect::SyncInspection record{.schema_version = 2,
                                 .execution_id = execution_id,
                                 .asset_name = asset_name,
                                 .finished_at = finished_at,
                                 .comparisons = {},
                                 .jobs = {}};
  // The comparison needs both counts; with either one missing, the record is still written, with
  // no comparisons. A label "view" names it "view row count".
  if (before && after) {
    record.comparisons.push_back(inspect::ComparisonItem{
        .type = label ? fmt::format("{} row count", *label) : std::string("row count"),
        .name = table,
        .before = *before,
        .after = *after});
  }
  const inspect::InspectionStore store(storage::StatePaths{vesk_dir}.inspections());
  // A write failure only warns.
  if (auto written = store.write(record); !written)
    vesk::log::warn(kTarget, "inspection: failed to write inspection file", {{"error", written.error().display()}});
}

void warn_cache_failure(const std::optional<storage::StorageError>& error) {
  if (error) vesk::log::warn(kTarget, "failed to write evaluation to cache", {{"error", error->display()}});
}

boost::asio::awaitable<void> link_evaluation(std::shared_ptr<log::LogStore> log_store, std::string execution_id,
                                             std::optional<std::string> evaluation_id) {
  // Nothing is linked without a log store or an evaluation id.
  if (log_store == nullptr || !evaluation_id) co_return;
  auto linked = co_await rt::run_blocking([log_store, execution_id = std::move(execution_id),
                                           evaluation_id = std::move(*evaluation_id)] {
    return log_store->write_sync_evaluation(execution_id, evaluation_id);
  });
  if (!linked) vesk::log::warn(kTarget, "failed to link evaluation to execution", {{"error", linked.error().display()}});
}

boost::asio::awaitable<SyncResult<SyncExecutionResult>> run_sync_workflow(Duration default_timeout,
                                                                          compile::CompiledAsset asset,
                                                                          WorkflowOptions options) {
  VESK_CO_TRY(kind::SyncSpec spec, resolve_sync_spec(asset));
  // Force skips the dbt Cloud check entirely.
  if (!options.force) VESK_CO_CHECK(co_await preflight_check_dbt_cloud(asset));

  const std::string table = counted_table(asset);
  const std::optional<BqInspectConn> inspect = co_await connect_for_inspection(asset, default_timeout);
  std::optional<nlohmann::json> before;
  std::optional<std::string> label;
  if (inspect) {
    before = co_await fetch_row_count(*inspect, table);
    // The table type is asked only when the first count succeeded.
    if (before) label = co_await fetch_table_label(*inspect, table);
  }

  // A stage execution error ends the workflow here: nothing is logged, linked or inspected.
  VESK_CO_TRY(SyncExecutionResult result,
              co_await execute_sync_core(default_timeout, asset.metadata.name, std::move(spec), options.stages));

  if (options.log_store != nullptr) {
    // The result is copied into the job because it is returned afterwards; a failed log write
    // fails the sync even though its stages ran.
    auto logged = co_await rt::run_blocking([log_store = options.log_store, result] { return log_store->write_sync_log(result); });
    VESK_CO_CHECK(std::move(logged), SyncError::log);
  }
  // Links the evaluation id the caller passed in the options to this execution.
  co_await link_evaluation(options.log_store, result.execution_id, options.evaluation_id);

  // A stage subset, even one naming every stage, skips the re-evaluation.
  if (!options.stages)
    co_await re_evaluate_and_link(default_timeout, asset, options.cache, options.log_store, result.execution_id);

  std::optional<nlohmann::json> after;
  // The second count reuses the connection opened before the stages, and is taken even when the
  // first count failed.
  if (inspect) after = co_await fetch_row_count(*inspect, table);

  if (options.vesk_dir) {
    co_await rt::run_blocking([vesk_dir = *options.vesk_dir, asset_name = asset.metadata.name,
                               execution_id = result.execution_id, label, table, before, after] {
      // finished_at is the time the record is written, after re-evaluation and the second count,
      // not when the last stage finished.
      write_inspection(vesk_dir, asset_name, execution_id, format_rfc3339(now_utc()), label, table, before, after);
    });
  }
  co_return result;
}

}  // namespace vesk::runtime::sync
