/*
 * Proposes and runs syncs from compiled assets. propose_sync loads the selected assets, evaluates
 * each and lists the stages a dry run would take; proposals_to_json writes these out with the raw
 * YAML under "_yaml", which read_proposal requires when reading one back. sync_from_compiled
 * parses and checks its inputs, optionally takes the project's lock for the asset through
 * HeldLock, opens the log store, runs run_sync_workflow and gives the lock back. Loading files,
 * lock storage, log store opening and the default time-out run on the blocking pool through
 * rt::run_blocking. The entry functions drive these on a runtime, map a block_on that returns
 * nothing to "interrupted" and any SyncError to its display text.
 */
#include "runtime/sync/proposal.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/select_compiled.hpp"
#include "runtime/config.hpp"
#include "runtime/ids.hpp"
#include "runtime/storage/build.hpp"
#include "runtime/sync/workflow.hpp"
#include "support/async.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/record.hpp"

namespace vesk::runtime::sync {

// Lock release failures are reported where the host's sync call is handled.
constexpr std::string_view kTarget = "vesk_core::interface::sync";

namespace {

// Only checks the type; the parsed value is not kept.
SyncResult<void> check_sync_type(const std::string& sync_type) {
  if (!parse_sync_type(sync_type)) return std::unexpected(SyncError::invalid_sync_type(sync_type));
  return {};
}

SyncResult<compile::CompiledAsset> parse_compiled(std::string yaml) {
  VESK_TRY(auto asset, compile::read_compiled_asset(std::move(yaml)), SyncError::parse_compiled_asset);
  return asset;
}

// An absent stage list means none was asked for; parse_list's error is passed on unchanged.
SyncResult<std::optional<std::vector<Stage>>> parse_subset(const std::optional<std::string>& stages) {
  if (!stages) return std::nullopt;
  VESK_TRY(auto subset, parse_list(*stages));
  return subset;
}

// Holds the asset's lock from a successful acquire to the end of the sync.
// `release` gives it back on the blocking pool; a lock still held when the
// holder is destroyed (the operation was dropped) is given back there and
// then.
class HeldLock {
 public:
  HeldLock(std::shared_ptr<const storage::SyncLock> lock, std::string name, std::string owner)
      : lock_(std::move(lock)), name_(std::move(name)), owner_(std::move(owner)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // Releases synchronously on the destroying thread, reached only when release was never awaited,
  // as when the coroutine holding it is dropped.
  ~HeldLock() {
    if (lock_) report(lock_->release(name_, owner_));
  }

  boost::asio::awaitable<void> release() {
    // lock_ is cleared before the await, so the destructor cannot release a second time even if
    // the operation is dropped during the wait; the lambda holds its own copies of lock, name and
    // owner.
    auto lock = std::exchange(lock_, nullptr);
    if (!lock) co_return;
    report(co_await rt::run_blocking([lock, name = name_, owner = owner_] { return lock->release(name, owner); }));
  }

 private:
  // A failed release is only logged; it never becomes the sync's error.
  void report(const storage::StorageResult<void>& released) const {
    if (!released) {
      vesk::log::warn(kTarget, "failed to release sync lock",
                      {{"asset_name", name_}, {"error", released.error().display()}});
    }
  }

  std::shared_ptr<const storage::SyncLock> lock_;
  std::string name_;
  std::string owner_;
};

// Builds the project's lock store and takes the asset's lock: one attempt.
SyncResult<std::unique_ptr<HeldLock>> take_lock(const std::filesystem::path& project_dir,
                                                const compile::CompiledAsset& asset,
                                                const std::optional<std::vector<Stage>>& subset,
                                                Duration default_timeout) {
  const std::string& asset_name = asset.metadata.name;
  VESK_TRY(auto project_lock, storage::build_sync_lock_from_project(project_dir), SyncError::lock_storage);
  // The lease is long enough for every stage about to run, and never shorter than the store's
  // configured time-to-live.
  const Duration ttl = sync_lock_ttl(asset, subset, default_timeout, project_lock.ttl);
  // A fresh owner id for each attempt; the same id is handed back on release.
  std::string owner = generate_uuid();
  VESK_TRY(bool taken, project_lock.lock->acquire(asset_name, ttl, owner), SyncError::lock_storage);
  // A lock that the store reports as not taken becomes LockAcquire; a storage failure has already
  // become LockStorage above.
  if (!taken) return std::unexpected(SyncError::lock_acquire(asset_name));
  return std::make_unique<HeldLock>(std::move(project_lock.lock), asset_name, std::move(owner));
}

// With no cache directory the evaluation runs without a cache.
std::shared_ptr<const storage::Cache> cache_of(const std::optional<std::filesystem::path>& cache_dir) {
  return cache_dir ? storage::build_evaluation_cache(*cache_dir) : nullptr;
}

}  // namespace

// Both paths are needed; with either one absent the result is a null store, meaning no log store,
// and success.
log::LogResult<std::shared_ptr<log::LogStore>> open_log_store(const std::optional<std::filesystem::path>& db_path,
                                                              const std::optional<std::filesystem::path>& logs_dir) {
  if (!db_path || !logs_dir) return std::shared_ptr<log::LogStore>();
  VESK_TRY(auto store, log::LogStore::open(*db_path, *logs_dir));
  return std::make_shared<log::LogStore>(std::move(store));
}

// A failed run gives no evaluation rather than an error; a cache failure is only warned about.
boost::asio::awaitable<std::optional<SyncProposalEvaluation>> evaluate_for_proposal(
    evaluate::AssetRunContext context, compile::CompiledAsset asset) {
  auto run =
      co_await evaluate::run_asset(std::move(context), std::make_shared<const compile::CompiledAsset>(std::move(asset)));
  if (!run) co_return std::nullopt;
  warn_cache_failure(run->cache_error);
  co_return SyncProposalEvaluation{run->result.ready, std::move(run->result.conditions),
                                   std::move(run->result.evaluation_id)};
}

boost::asio::awaitable<SyncResult<std::vector<SyncProposal>>> propose_sync(
    std::filesystem::path target_dir, std::vector<std::string> selectors, std::vector<std::string> excludes,
    std::string sync_type, std::optional<std::string> stages, std::optional<std::filesystem::path> cache_dir,
    std::optional<std::filesystem::path> db_path, std::optional<std::filesystem::path> logs_dir) {
  // The lambda captures copies, so the blocking task does not refer to this coroutine's frame.
  auto loaded_or = co_await rt::run_blocking([target_dir, selectors, excludes] {
    return select::load_compiled_assets(target_dir, selectors, excludes);
  });
  VESK_CO_TRY(auto loaded, std::move(loaded_or), SyncError::compile);
  // Checked after loading, so a compile error is reported before an invalid sync type.
  VESK_CO_CHECK(check_sync_type(sync_type));
  auto opened = co_await rt::run_blocking([db_path, logs_dir] { return open_log_store(db_path, logs_dir); });
  VESK_CO_TRY(auto log_store, std::move(opened), SyncError::log);

  const Duration default_timeout = co_await rt::run_blocking([] { return resolve_default_timeout(); });
  const evaluate::AssetRunContext context{
      .default_timeout = default_timeout.value(), .cache = cache_of(cache_dir), .log = log_store};

  std::vector<SyncProposal> proposals;
  proposals.reserve(loaded.size());
  // One asset that fails to parse aborts the whole proposal list.
  for (auto& [name, yaml] : loaded) {
    VESK_CO_TRY(auto asset, parse_compiled(yaml));
    SyncProposal proposal{.asset = name, .yaml = std::move(yaml)};
    proposal.evaluation = co_await evaluate_for_proposal(context, asset);
    // An asset without a sync spec gets a proposal with no stages.
    if (auto spec = resolve_sync_spec(asset)) {
      // Parsed inside the loop, so a bad stage list is reported only when some asset has a sync
      // spec.
      VESK_CO_TRY(auto subset, parse_subset(stages));
      proposal.stages = dry_run_sync(asset.metadata.name, *spec, subset).stages;
    }
    proposals.push_back(std::move(proposal));
  }
  co_return proposals;
}

std::string proposals_to_json(const std::vector<SyncProposal>& proposals) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& proposal : proposals) {
    // The generic value keeps every object's keys sorted.
    nlohmann::json object(to_json_value(proposal));
    // Added after the conversion, so the raw YAML sits beside the generated keys.
    object["_yaml"] = proposal.yaml;
    array.push_back(std::move(object));
  }
  return dump_json(array, JsonLayout::Compact);
}

// Adds every step time-out, each rounded up to whole seconds, to the margin; the sum is capped at
// kMost. With time-outs of 30 s and 1.5 s the total is margin + 30 + 2; a configured value of 600
// s wins over any smaller total.
Duration sync_lock_ttl(const compile::CompiledAsset& asset, const std::optional<std::vector<Stage>>& subset,
                       Duration default_timeout, Duration configured, LockedReevaluation reevaluation) {
  constexpr std::uint64_t kMost = 100ull * 365 * 24 * 3600;
  std::uint64_t total = kLockTtlMarginSecs;
  const auto add = [&](const Duration& d) {
    const std::uint64_t secs = d.secs() + (d.subsec_nanos() > 0 ? 1 : 0);
    // Saturating add: when secs would take total to kMost or beyond, total becomes kMost; the min
    // keeps the subtraction from wrapping when total already exceeds kMost.
    total = secs >= kMost - std::min(total, kMost) ? kMost : total + secs;
  };
  auto spec = resolve_sync_spec(asset);
  if (!spec) return configured;  // the workflow ends before running anything
  {
    for (const Stage stage : resolve_stages(*spec, subset)) add(spec->step_timeout(step_of(*spec, stage), default_timeout));
    // On-drift condition time-outs count only for a full run with the re-evaluation included; a
    // condition without a time-out uses the default.
    if (!subset && reevaluation == LockedReevaluation::Included) {
      for (const auto& entry : asset.spec.on_drift)
        for (const auto& condition : entry.conditions) add(condition.timeout().value_or(default_timeout));
    }
  }
  // Only a longer total replaces configured, compared in whole seconds.
  return total > configured.secs() ? Duration::from_secs(total) : configured;
}

TextResult<ProposalEnvelope> read_proposal(std::string_view proposal_json) {
  const auto text_error = [](const ReadError& e) { return TextError{e.display()}; };
  VESK_TRY(auto document, read_json_tree(proposal_json), text_error);
  // A root that is not a mapping and a missing _yaml field give this same message.
  const TextError missing{"proposal missing _yaml field"};
  if (!document.root().is_mapping()) return std::unexpected(missing);
  VESK_TRY(auto envelope, read_record<ProposalEnvelope>(document.root()), text_error);
  if (!envelope.yaml) return std::unexpected(missing);
  return envelope;
}

boost::asio::awaitable<SyncResult<SyncExecutionResult>> sync_from_compiled(std::string yaml, std::string sync_type,
                                                                           SyncFromCompiledOptions options,
                                                                           Duration default_timeout) {
  // Every input is checked before the lock is taken, so a bad request never holds it.
  VESK_CO_TRY(auto asset, parse_compiled(std::move(yaml)));
  VESK_CO_CHECK(check_sync_type(sync_type));
  VESK_CO_TRY(auto subset, parse_subset(options.stages));

  std::unique_ptr<HeldLock> lock;
  if (options.project_dir) {
    auto taken = co_await rt::run_blocking([project_dir = *options.project_dir, asset, subset, default_timeout] {
      return take_lock(project_dir, asset, subset, default_timeout);
    });
    // A lock failure returns before the log store is opened, with nothing to release.
    VESK_CO_TRY(lock, std::move(taken));
  }
  auto opened = co_await rt::run_blocking(
      [db_path = options.db_path, logs_dir = options.logs_dir] { return open_log_store(db_path, logs_dir); });
  // The lock is released by awaiting on the blocking pool rather than left to the destructor's
  // synchronous release.
  if (!opened) {
    if (lock) co_await lock->release();
    co_return std::unexpected(SyncError::log(opened.error()));
  }

  WorkflowOptions workflow{.stages = std::move(subset),
                           .evaluation_id = std::move(options.evaluation_id),
                           .log_store = std::move(*opened),
                           .cache = cache_of(options.cache_dir),
                           .force = options.force,
                           .vesk_dir = std::move(options.vesk_dir)};
  auto result = co_await run_sync_workflow(default_timeout, std::move(asset), std::move(workflow));
  // Released whether the workflow succeeded or failed; its result is returned as it is.
  if (lock) co_await lock->release();
  co_return result;
}

namespace entry {

TextResult<std::vector<SyncProposal>> propose_sync(const std::filesystem::path& target_dir,
                                                   std::vector<std::string> selectors, std::string sync_type,
                                                   std::vector<std::string> excludes, std::optional<std::string> stages,
                                                   std::optional<std::filesystem::path> cache_dir,
                                                   const rt::InterruptCheck& interrupted) {
  // A runtime made for this one call and shut down before the result is looked at.
  VESK_TRY(auto runtime, rt::call_runtime(), [](const IoError& e) { return TextError{e.message}; });
  // No log store paths are given, so proposals are evaluated without a log store.
  auto proposals = runtime->block_on(sync::propose_sync(target_dir, std::move(selectors), std::move(excludes),
                                                        std::move(sync_type), std::move(stages), std::move(cache_dir),
                                                        std::nullopt, std::nullopt),
                                     interrupted);
  runtime->shutdown();
  // block_on returns nothing when interrupted is reported.
  if (!proposals) return std::unexpected(TextError{"interrupted"});
  VESK_TRY(auto made, std::move(*proposals), [](const SyncError& e) { return TextError{e.display()}; });
  return made;
}

TextResult<SyncExecutionResult> execute_sync_proposal(rt::Runtime& runtime, std::string_view proposal_json,
                                                      std::string sync_type, std::optional<std::string> stages,
                                                      std::optional<std::filesystem::path> cache_dir, bool force,
                                                      const rt::InterruptCheck& interrupted) {
  VESK_TRY(auto proposal, read_proposal(proposal_json));
  // The lock is taken for the current directory, and the proposal's evaluation id, if any, carries
  // over to the run.
  SyncFromCompiledOptions options{.stages = std::move(stages),
                                  .cache_dir = std::move(cache_dir),
                                  .evaluation_id = proposal.evaluation ? proposal.evaluation->evaluation_id : std::nullopt,
                                  .project_dir = std::filesystem::path("."),
                                  .force = force};
  // resolve_default_timeout runs here on the calling thread, not on the blocking pool.
  auto result = runtime.block_on(sync_from_compiled(std::move(*proposal.yaml), std::move(sync_type), std::move(options),
                                                    resolve_default_timeout()),
                                 interrupted);
  if (!result) return std::unexpected(TextError{"interrupted"});
  VESK_TRY(auto done, std::move(*result), [](const SyncError& e) { return TextError{e.display()}; });
  return done;
}

}  // namespace entry
}  // namespace vesk::runtime::sync
