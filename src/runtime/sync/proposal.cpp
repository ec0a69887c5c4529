#include "runtime/sync/proposal.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/select_compiled.hpp"
#include "runtime/config.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/storage/build.hpp"
#include "runtime/sync/ids.hpp"
#include "runtime/sync/workflow.hpp"
#include "support/json_tree.hpp"
#include "support/log.hpp"
#include "support/record.hpp"
#include "support/runtime.hpp"

namespace vesk::runtime::sync {

// Lock release failures are reported where the host's sync call is handled.
constexpr std::string_view kTarget = "vesk_core::interface::sync";

namespace {

SyncResult<void> check_sync_type(const std::string& sync_type) {
  if (!parse_sync_type(sync_type)) return std::unexpected(SyncError::invalid_sync_type(sync_type));
  return {};
}

SyncResult<compile::CompiledAsset> parse_compiled(std::string yaml) {
  VESK_TRY(auto asset, compile::read_compiled_asset(std::move(yaml)), SyncError::parse_compiled_asset);
  return asset;
}

SyncResult<std::optional<std::vector<Stage>>> parse_subset(const std::optional<std::string>& stages) {
  if (!stages) return std::nullopt;
  VESK_TRY(auto subset, parse_list(*stages));
  return subset;
}

// Holds the asset's lock from a successful acquire to the end of the sync,
// however that ends (an error, an exception, or the operation dropped).
class HeldLock {
 public:
  HeldLock(std::shared_ptr<const storage::SyncLock> lock, std::string name, std::string owner)
      : lock_(std::move(lock)), name_(std::move(name)), owner_(std::move(owner)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    auto released = lock_->release(name_, owner_);
    if (!released) {
      vesk::log::warn(kTarget, "failed to release sync lock",
                      {{"asset_name", name_}, {"error", released.error().display()}});
    }
  }

 private:
  std::shared_ptr<const storage::SyncLock> lock_;
  std::string name_;
  std::string owner_;
};

SyncResult<std::unique_ptr<HeldLock>> take_lock(const std::filesystem::path& project_dir,
                                                const std::string& asset_name) {
  VESK_TRY(auto project_lock, storage::build_sync_lock_from_project(project_dir), SyncError::lock_storage);
  std::string owner = generate_uuid();
  VESK_TRY(bool taken, project_lock.lock->acquire(asset_name, project_lock.ttl, owner), SyncError::lock_storage);
  if (!taken) return std::unexpected(SyncError::lock_acquire(asset_name));
  return std::make_unique<HeldLock>(std::move(project_lock.lock), asset_name, std::move(owner));
}

}  // namespace

log::LogResult<std::optional<log::LogStore>> open_log_store(const std::optional<std::filesystem::path>& db_path,
                                                            const std::optional<std::filesystem::path>& logs_dir) {
  if (!db_path || !logs_dir) return std::optional<log::LogStore>{};
  VESK_TRY(auto store, log::LogStore::open(*db_path, *logs_dir));
  return std::optional<log::LogStore>(std::move(store));
}

boost::asio::awaitable<std::optional<SyncProposalEvaluation>> evaluate_for_proposal(
    Duration default_timeout, compile::CompiledAsset asset, log::LogStore* log_store,
    std::optional<std::filesystem::path> cache_dir) {
  std::unique_ptr<kind::connection::Connection> connection;
  if (asset.connection) {
    auto connected = kind::connection::connect(*asset.connection, default_timeout.value());
    if (!connected) co_return std::nullopt;
    connection = std::move(*connected);
  }
  auto evaluated =
      co_await evaluate_and_cache(default_timeout, std::move(asset), connection.get(), log_store, std::move(cache_dir));
  if (!evaluated) co_return std::nullopt;
  co_return SyncProposalEvaluation{evaluated->ready, std::move(evaluated->conditions),
                                   std::move(evaluated->evaluation_id)};
}

boost::asio::awaitable<SyncResult<std::vector<SyncProposal>>> propose_sync(
    std::filesystem::path target_dir, std::vector<std::string> selectors, std::vector<std::string> excludes,
    std::string sync_type, std::optional<std::string> stages, std::optional<std::filesystem::path> cache_dir,
    std::optional<std::filesystem::path> db_path, std::optional<std::filesystem::path> logs_dir) {
  VESK_CO_TRY(auto loaded, select::load_compiled_assets(target_dir, selectors, excludes), SyncError::compile);
  VESK_CO_CHECK(check_sync_type(sync_type));
  VESK_CO_TRY(auto log_store, open_log_store(db_path, logs_dir), SyncError::log);

  const Duration default_timeout = resolve_default_timeout();

  std::vector<SyncProposal> proposals;
  proposals.reserve(loaded.size());
  for (auto& [name, yaml] : loaded) {
    VESK_CO_TRY(auto asset, parse_compiled(yaml));
    SyncProposal proposal{.asset = name, .yaml = std::move(yaml)};
    proposal.evaluation =
        co_await evaluate_for_proposal(default_timeout, asset, log_store ? &*log_store : nullptr, cache_dir);
    if (auto spec = resolve_sync_spec(asset)) {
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
    object["_yaml"] = proposal.yaml;
    array.push_back(std::move(object));
  }
  return dump_json(array, JsonLayout::Compact);
}

boost::asio::awaitable<SyncResult<std::string>> sync_from_compiled(std::string yaml, std::string sync_type,
                                                                   SyncFromCompiledOptions options,
                                                                   Duration default_timeout) {
  VESK_CO_TRY(auto asset, parse_compiled(std::move(yaml)));
  VESK_CO_CHECK(check_sync_type(sync_type));
  VESK_CO_TRY(auto subset, parse_subset(options.stages));

  std::unique_ptr<HeldLock> lock;
  if (options.project_dir) {
    VESK_CO_TRY(auto held, take_lock(*options.project_dir, asset.metadata.name));
    lock = std::move(held);
  }
  VESK_CO_TRY(auto log_store, open_log_store(options.db_path, options.logs_dir), SyncError::log);

  WorkflowOptions workflow{.stages = std::move(subset),
                           .evaluation_id = std::move(options.evaluation_id),
                           .log_store = log_store ? &*log_store : nullptr,
                           .cache_dir = std::move(options.cache_dir),
                           .force = options.force};
  auto result = co_await run_sync_workflow(default_timeout, std::move(asset), std::move(workflow));
  lock.reset();
  VESK_CO_TRY(auto finished, std::move(result));
  co_return to_compact_json(finished);
}

namespace entry {

TextResult<std::string> propose_sync(const std::filesystem::path& target_dir, std::vector<std::string> selectors,
                                     std::string sync_type, std::vector<std::string> excludes,
                                     std::optional<std::string> stages,
                                     std::optional<std::filesystem::path> cache_dir) {
  VESK_TRY(auto runtime, rt::Runtime::create(), [](const IoError& e) { return TextError{e.message}; });
  auto proposals = runtime->block_on(sync::propose_sync(target_dir, std::move(selectors), std::move(excludes),
                                                        std::move(sync_type), std::move(stages), std::move(cache_dir),
                                                        std::nullopt, std::nullopt));
  runtime->shutdown();
  if (!proposals) return std::unexpected(TextError{proposals.error().display()});
  return proposals_to_json(*proposals);
}

TextResult<std::string> execute_sync_proposal(std::string_view proposal_json, std::string sync_type,
                                              std::optional<std::string> stages,
                                              std::optional<std::filesystem::path> cache_dir, bool force) {
  nlohmann::json proposal;
  try {
    proposal = nlohmann::json::parse(proposal_json);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(TextError{e.what()});
  }
  if (!proposal.is_object() || !proposal.contains("_yaml") || !proposal["_yaml"].is_string()) {
    return std::unexpected(TextError{"proposal missing _yaml field"});
  }
  std::optional<std::string> evaluation_id;
  if (auto evaluation = proposal.find("evaluation"); evaluation != proposal.end() && evaluation->is_object()) {
    if (auto id = evaluation->find("evaluationId"); id != evaluation->end() && id->is_string()) {
      evaluation_id = id->get<std::string>();
    }
  }
  const Duration default_timeout = resolve_default_timeout();
  VESK_TRY(rt::Runtime * runtime, rt::shared_runtime(), [](const InternalFault& f) { return TextError{f.message}; });
  SyncFromCompiledOptions options{.stages = std::move(stages),
                                  .cache_dir = std::move(cache_dir),
                                  .evaluation_id = std::move(evaluation_id),
                                  .project_dir = std::filesystem::path("."),
                                  .force = force};
  auto json = runtime->block_on(sync_from_compiled(proposal["_yaml"].get<std::string>(), std::move(sync_type),
                                                   std::move(options), default_timeout));
  if (!json) return std::unexpected(TextError{json.error().display()});
  return std::move(*json);
}

}  // namespace entry
}  // namespace vesk::runtime::sync
