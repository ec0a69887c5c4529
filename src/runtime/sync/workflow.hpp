// The sync workflow of one compiled asset: its Sync's steps run as child
// processes, with everything around them that a one-shot sync does: the
// dbt Cloud check, the row counts before and after, the sync log, the link
// to the evaluation that proposed the sync. The workflow takes no lock; its
// caller does.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/cache.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"

namespace vesk::runtime::sync {

// The Sync spec of the asset's first onDrift entry (a copy), or
// SpecNotDefined with the asset's name when it has none.
SyncResult<kind::SyncSpec> resolve_sync_spec(const compile::CompiledAsset& asset);

// Refuses to sync while dbt Cloud runs of the asset's jobs are running.
// Passes when the asset carries no job-id set at all. Otherwise the asset's
// connection must be a dbt connection with a dbt Cloud credentials file; an
// empty set then passes without any request. A non-empty set asks dbt Cloud
// (on the blocking pool) for the account's running runs: any of the asset's
// jobs among them, a dbt Cloud error, or a check that did not complete (an
// exception out of its task) fails with SyncError::DbtCloud.
boost::asio::awaitable<SyncResult<void>> preflight_check_dbt_cloud(compile::CompiledAsset asset);

// The label a row-count comparison uses for a table type the warehouse
// reports ("BASE TABLE" is "table", ...); any other text is its own label.
std::string table_type_label(std::string_view table_type);

// Links the execution to an evaluation in the log database (on the blocking
// pool) when both a log store and an evaluation id are given; a failure only
// warns.
boost::asio::awaitable<void> link_evaluation(std::shared_ptr<log::LogStore> log_store, std::string execution_id,
                                             std::optional<std::string> evaluation_id);

// Warns "failed to write evaluation to cache" for an evaluation that could not
// be cached; nothing for none.
void warn_cache_failure(const std::optional<storage::StorageError>& error);

// Writes the inspection record of one sync under `vesk_dir`'s
// `inspections`: schema version 2, no jobs, and one comparison "{label} row
// count" (or "row count") of `table` when both counts exist. A failure only
// warns. Blocking.
void write_inspection(const std::filesystem::path& vesk_dir, const std::string& asset_name,
                      const std::string& execution_id, const std::string& finished_at,
                      const std::optional<std::string>& label, const std::string& table,
                      const std::optional<nlohmann::json>& before, const std::optional<nlohmann::json>& after);

struct WorkflowOptions {
  std::optional<std::vector<Stage>> stages;  // a stage subset; none runs every stage (and re-evaluates)
  std::optional<std::string> evaluation_id;  // the evaluation that proposed this sync
  std::shared_ptr<log::LogStore> log_store;  // logs the execution when given
  std::shared_ptr<const storage::Cache> cache;  // the evaluation cache the re-evaluation writes, when given
  bool force = false;                              // skips the dbt Cloud check
  // The state directory: an inspection record is written under its
  // `inspections` when given (row counts are taken either way).
  std::optional<std::filesystem::path> vesk_dir;
};

// Brings `asset` back by running its sync's steps, in these phases: the sync
// spec, the dbt Cloud check (unless forced), the row count before (BigQuery
// assets), the steps, the sync log (with a log store; its failure is an
// error although the steps have run), the link to the proposing evaluation,
// the re-evaluation (only without a stage subset, whatever the steps'
// outcome; its failures only warn, and it is linked to the execution), the
// row count after, the inspection record (with a state directory). A step that exits non-zero is a result with `success`
// false; a step that cannot run, or times out, is an error and nothing after
// it happens.
boost::asio::awaitable<SyncResult<SyncExecutionResult>> run_sync_workflow(Duration default_timeout,
                                                                          compile::CompiledAsset asset,
                                                                          WorkflowOptions options);

}  // namespace vesk::runtime::sync
