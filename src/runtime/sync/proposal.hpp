// A sync in two steps: proposals describe, per selected compiled asset, its
// evaluation and the stages a sync would run, and carry the asset's compiled
// YAML text; executing a proposal locks the asset by its name, runs the sync
// workflow on exactly that text and releases the lock whatever happened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/evaluate/asset_run.hpp"
#include "runtime/evaluate/result.hpp"
#include "runtime/log/store.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/sync/stages.hpp"
#include "support/async.hpp"
#include "support/record_codec.hpp"
#include "support/record_table.hpp"
#include "support/result.hpp"

namespace vesk::runtime::sync {

namespace detail {
// Field hooks of the proposal envelope: a value of the wrong type is absent.
inline ReadResult<std::optional<std::string>> text_or_absent(const Value& v) {
  auto text = v.text();
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*text));
}
template <class T>
ReadResult<std::optional<T>> record_or_absent(const Value& v) {
  if (!v.node().is_mapping()) return std::optional<T>();
  VESK_TRY(T record, v.template read<T>());
  return std::optional<T>(std::move(record));
}
}  // namespace detail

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

// The log store for a sync: opened when both paths are given, none (null)
// when either is missing. Blocking: run it on the blocking pool.
log::LogResult<std::shared_ptr<log::LogStore>> open_log_store(const std::optional<std::filesystem::path>& db_path,
                                                              const std::optional<std::filesystem::path>& logs_dir);

// The asset's evaluation for its proposal (connected when it has a
// connection, logged with a log store, cached with a cache; a cache failure
// only warns); none when it cannot be connected or evaluated.
boost::asio::awaitable<std::optional<SyncProposalEvaluation>> evaluate_for_proposal(
    evaluate::AssetRunContext context, compile::CompiledAsset asset);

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

// What is read of a proposal the host hands back: its compiled text and the
// id of the evaluation that proposed it. Everything else in it is ignored,
// and a value of another type than a text counts as absent.
struct ProposalEvaluationRef {
  std::optional<std::string> evaluation_id;
};
struct ProposalEnvelope {
  std::optional<std::string> yaml;
  std::optional<ProposalEvaluationRef> evaluation;
};

// "proposal missing _yaml field" unless the text is a JSON object with a
// text at "_yaml"; the reader's own message for text that is no JSON.
TextResult<ProposalEnvelope> read_proposal(std::string_view proposal_json);

// How long the lock of a sync lives: never shorter than the longest the sync
// may hold it (the time-outs of the stages it runs, one after another, then
// those of the conditions it evaluates again, plus kLockTtlMargin), or the
// configured time to live when that is longer. So no other process judges the
// lock expired while its sync still runs. At most a hundred years. A sync
// that evaluates nothing afterwards (serve's) adds no condition time-outs.
inline constexpr std::uint64_t kLockTtlMarginSecs = 60;
enum class LockedReevaluation { Included, None };
Duration sync_lock_ttl(const compile::CompiledAsset& asset, const std::optional<std::vector<Stage>>& subset,
                       Duration default_timeout, Duration configured,
                       LockedReevaluation reevaluation = LockedReevaluation::Included);

struct SyncFromCompiledOptions {
  std::optional<std::string> stages;  // a stage subset text ("run,post")
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> db_path;
  std::optional<std::filesystem::path> logs_dir;
  std::optional<std::string> evaluation_id;
  // Where `vesk.yaml` names the lock store; without it nothing is locked.
  std::optional<std::filesystem::path> project_dir;
  bool force = false;
  // Where inspection records go; the host's calls give none.
  std::optional<std::filesystem::path> vesk_dir;
};

// Syncs the asset of one compiled YAML text. With a project directory the
// asset's name is locked (a fresh owner id, one attempt) before anything runs
// and released when the workflow has ended, whatever its outcome. Errors:
// ParseCompiledAsset, InvalidSyncType, StageNotDefined, LockStorage,
// LockAcquire (a lock another owner holds, which stays in place), Log, any
// workflow error.
boost::asio::awaitable<SyncResult<SyncExecutionResult>> sync_from_compiled(std::string yaml, std::string sync_type,
                                                                           SyncFromCompiledOptions options,
                                                                           Duration default_timeout);

// The two calls the host makes; errors carry the text the host shows. When
// `interrupted` answers true the call is cancelled (a running step killed,
// the lock released, nothing further written) and fails with "interrupted".
namespace entry {

// On a runtime of its own: the proposals of `propose_sync`.
TextResult<std::vector<SyncProposal>> propose_sync(const std::filesystem::path& target_dir,
                                                   std::vector<std::string> selectors, std::string sync_type,
                                                   std::vector<std::string> excludes, std::optional<std::string> stages,
                                                   std::optional<std::filesystem::path> cache_dir,
                                                   const rt::InterruptCheck& interrupted = {});

// On the shared runtime: one proposal object (JSON text) back from the host,
// synced under the lock store of the current directory with the default
// time-out of its configuration.
TextResult<SyncExecutionResult> execute_sync_proposal(rt::Runtime& runtime, std::string_view proposal_json,
                                                      std::string sync_type, std::optional<std::string> stages,
                                                      std::optional<std::filesystem::path> cache_dir, bool force,
                                                      const rt::InterruptCheck& interrupted = {});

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

template <>
constexpr auto vesk::record_fields<vesk::runtime::sync::ProposalEvaluationRef>() {
  using T = vesk::runtime::sync::ProposalEvaluationRef;
  return fields("struct ProposalEvaluationRef",
                with_default("evaluationId", &T::evaluation_id).read_with(vesk::runtime::sync::detail::text_or_absent));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::sync::ProposalEnvelope>() {
  using T = vesk::runtime::sync::ProposalEnvelope;
  return fields("struct ProposalEnvelope",
                with_default("_yaml", &T::yaml).read_with(vesk::runtime::sync::detail::text_or_absent),
                with_default("evaluation", &T::evaluation)
                    .read_with(vesk::runtime::sync::detail::record_or_absent<vesk::runtime::sync::ProposalEvaluationRef>));
}
