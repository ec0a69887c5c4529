// A sync in two steps: proposals describe, per selected compiled asset, its
// evaluation and the stages a sync would run, and carry the asset's compiled
// YAML text; executing a proposal locks the asset by its name, runs the sync
// workflow on exactly that text and releases the lock whatever happened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/log/store.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/sync/stages.hpp"
#include "support/record_table.hpp"
#include "support/result.hpp"

namespace vesk::runtime::sync {

// The evaluation a proposal shows: a copy of those fields of the asset's
// evaluation result.
struct SyncProposalEvaluation {
  bool ready = true;
  std::vector<evaluate::ConditionResult> conditions;
  std::optional<std::string> evaluation_id;  // only when the evaluation was logged
  friend bool operator==(const SyncProposalEvaluation&, const SyncProposalEvaluation&) = default;
};

struct SyncProposal {
  std::string asset;  // the name of the asset's compiled file
  SyncType sync_type = SyncType::Sync;
  std::optional<SyncProposalEvaluation> evaluation;  // none when the asset could not be evaluated
  std::optional<std::vector<DryRunStage>> stages;    // none when the asset has no sync spec
  std::string yaml;                                  // the compiled file's text, as read
  friend bool operator==(const SyncProposal&, const SyncProposal&) = default;
};

// The log store for a sync: opened when both paths are given, none when
// either is missing.
log::LogResult<std::optional<log::LogStore>> open_log_store(const std::optional<std::filesystem::path>& db_path,
                                                            const std::optional<std::filesystem::path>& logs_dir);

// The asset's evaluation for its proposal (connected when it has a
// connection, logged with a log store, cached with a cache directory); none
// when it cannot be connected or evaluated.
boost::asio::awaitable<std::optional<SyncProposalEvaluation>> evaluate_for_proposal(
    Duration default_timeout, compile::CompiledAsset asset, log::LogStore* log_store,
    std::optional<std::filesystem::path> cache_dir);

// One proposal per asset the selectors pick from the compiled output of
// `target_dir`, in selection order. Errors, in the order they are checked:
// Compile (selection, reading the files), InvalidSyncType (`sync_type` is not
// exactly "sync"), Log (opening the log store), then per asset
// ParseCompiledAsset, and StageNotDefined for a bad `stages` text, which is
// read only for assets that have a sync spec.
boost::asio::awaitable<SyncResult<std::vector<SyncProposal>>> propose_sync(
    std::filesystem::path target_dir, std::vector<std::string> selectors, std::vector<std::string> excludes,
    std::string sync_type, std::optional<std::string> stages, std::optional<std::filesystem::path> cache_dir,
    std::optional<std::filesystem::path> db_path, std::optional<std::filesystem::path> logs_dir);

// The proposals as the host receives them: a compact JSON array of objects
// with their keys sorted at every level, each with its compiled text under
// "_yaml".
std::string proposals_to_json(const std::vector<SyncProposal>& proposals);

struct SyncFromCompiledOptions {
  std::optional<std::string> stages;  // a stage subset text ("run,post")
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> db_path;
  std::optional<std::filesystem::path> logs_dir;
  std::optional<std::string> evaluation_id;
  // Where `vesk.yaml` names the lock store; without it nothing is locked.
  std::optional<std::filesystem::path> project_dir;
  bool force = false;
};

// Syncs the asset of one compiled YAML text and returns the result as compact
// JSON (keys in declared order). With a project directory the asset's name is
// locked (a fresh owner id, one attempt) before anything runs and released
// when the workflow has ended, whatever its outcome. Errors: ParseCompiledAsset,
// InvalidSyncType, StageNotDefined, LockStorage, LockAcquire (a lock another
// owner holds, which stays in place), Log, any workflow error, Serialization.
boost::asio::awaitable<SyncResult<std::string>> sync_from_compiled(std::string yaml, std::string sync_type,
                                                                   SyncFromCompiledOptions options,
                                                                   Duration default_timeout);

// The two calls the host makes; errors carry the text the host shows.
namespace entry {

// On a runtime of its own: the proposals of `propose_sync` as JSON text.
TextResult<std::string> propose_sync(const std::filesystem::path& target_dir, std::vector<std::string> selectors,
                                     std::string sync_type, std::vector<std::string> excludes,
                                     std::optional<std::string> stages,
                                     std::optional<std::filesystem::path> cache_dir);

// On the shared runtime: one proposal object (JSON text) back from the host,
// synced under the lock store of the current directory with the default
// time-out of its configuration. "proposal missing _yaml field" unless the
// proposal is an object with a string at "_yaml".
TextResult<std::string> execute_sync_proposal(std::string_view proposal_json, std::string sync_type,
                                              std::optional<std::string> stages,
                                              std::optional<std::filesystem::path> cache_dir, bool force);

}  // namespace entry
}  // namespace vesk::runtime::sync

template <>
constexpr auto vesk::record_fields<vesk::runtime::sync::SyncProposalEvaluation>() {
  using T = vesk::runtime::sync::SyncProposalEvaluation;
  return fields("struct SyncProposalEvaluation", required("ready", &T::ready),
                required("conditions", &T::conditions), optional("evaluationId", &T::evaluation_id));
}

// The record's own fields; the compiled text is added as "_yaml" when written
// for the host.
template <>
constexpr auto vesk::record_fields<vesk::runtime::sync::SyncProposal>() {
  using T = vesk::runtime::sync::SyncProposal;
  return fields("struct SyncProposal", required("asset", &T::asset), required("syncType", &T::sync_type),
                optional("evaluation", &T::evaluation), optional("stages", &T::stages));
}
