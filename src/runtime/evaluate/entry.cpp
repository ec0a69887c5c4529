/*
 * Dry-runs or evaluates the compiled assets picked by selectors. A dry run only parses each
 * asset's YAML and lists its conditions. A real run spawns one coroutine per asset, each on its
 * own strand with its own cancellation signal, all sharing a Gathering that holds one outcome slot
 * per asset and a countdown that wakes evaluate_loaded when the last task ends. Results come back
 * sorted by asset name, or the call returns the first failure in input order.
 */
#include "runtime/evaluate/entry.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/select_compiled.hpp"
#include "runtime/config.hpp"
#include "runtime/storage/build.hpp"
#include "support/async.hpp"
#include "support/json_tree.hpp"
#include "support/out_of_memory.hpp"
#include "support/record.hpp"

namespace vesk::runtime::evaluate {
namespace {

// Turns a failure to read the compiled YAML into an evaluate error holding the reader's message.
EvaluateResult<compile::CompiledAsset> parse_compiled(const std::string& text) {
  VESK_TRY(auto asset, compile::read_compiled_asset(text),
           [](const auto& e) { return EvaluateError::parse_compiled_asset(e.display()); });
  return asset;
}

// What the asset coroutines of one call share: each writes its own slot; the
// last one to end wakes the gatherer. Each can be cancelled on its own strand.
struct Gathering {
  using Done = rt::Signal;
  // One asset task's strand, and the signal that cancels its coroutine; cancel_all emits that
  // signal only on that strand.
  struct Task {
    asio::any_io_executor strand;
    asio::cancellation_signal cancel;
  };
  // Slots, tasks and the countdown are all sized to the asset count; done is built with a size of
  // one, enough for the single wake-up that finish_one sends.
  Gathering(asio::any_io_executor ex, std::size_t count)
      : outcomes(count), tasks(count), remaining(count), done(std::move(ex), 1) {}

  std::vector<std::optional<EvaluateResult<AssetEvalResult>>> outcomes;  // none: never started
  std::vector<Task> tasks;
  // Set by the first task that fails or throws; tasks that have not begun their work yet see it
  // and return without evaluating.
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> remaining;
  Done done;
  // The first allocation that failed in an asset's task: the call's error.
  std::mutex mu;
  std::exception_ptr out_of_memory;  // under mu

  // Only the task whose decrement takes the count from 1 to 0 sends, so the gatherer is woken
  // once, after every task has ended.
  void finish_one() noexcept {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) done.try_send(boost::system::error_code{});
  }

  // An asset's task ended; `escaped`: what its coroutine threw. Runs on the
  // task's strand, or wherever its frames were dropped.
  void task_ended(std::size_t index, const std::exception_ptr& escaped) noexcept {
    // A throwing task marks the call failed. Any exception other than out-of-memory becomes a
    // serialization error in the task's slot, using what() when it is a std::exception.
    if (escaped) {
      failed.store(true, std::memory_order_release);
      std::exception_ptr failure = escaped;
      if (!is_out_of_memory(failure)) {
        try {
          std::string what = "unknown failure";
          try {
            std::rethrow_exception(escaped);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          outcomes[index] = std::unexpected(EvaluateError::serialization("task join error: " + what));
          // Cleared so this failure is reported through the slot, not rethrown.
          failure = nullptr;
        } catch (...) {
          failure = std::current_exception();  // no memory for the error's text
        }
      }
      // Only the first out-of-memory, or the failure to build the error text, is kept;
      // evaluate_loaded rethrows it.
      if (failure) {
        std::lock_guard lock(mu);
        if (!out_of_memory) out_of_memory = std::move(failure);
      }
    }
    finish_one();
  }
  // Passes a cancellation of the gatherer on to every asset coroutine.
  static void cancel_all(const std::shared_ptr<Gathering>& self) {
    // Each emit is posted to the task's own strand because an asio cancellation signal is not
    // thread-safe; capturing self keeps the Gathering and its tasks alive until the post runs.
    for (auto& task : self->tasks)
      asio::post(task.strand, [self, &task] { task.cancel.emit(asio::cancellation_type::terminal); });
  }
};

// Every asset at once: what bounds the children they start is the room
// for children, which spreads their starts.
asio::awaitable<void> evaluate_one(std::shared_ptr<Gathering> gathering, std::size_t index, std::string yaml,
                                   AssetRunContext context) {
  if (gathering->failed.load(std::memory_order_acquire)) co_return;  // the call has failed already
  auto outcome = co_await evaluate_from_compiled(std::move(yaml), std::move(context));
  // A failed outcome stops tasks that have not yet begun from starting their work; this slot is
  // still written.
  if (!outcome) gathering->failed.store(true, std::memory_order_release);
  gathering->outcomes[index] = std::move(outcome);
}

}  // namespace

// Lists every condition of every on-drift entry in order, each paired with its own name; nothing
// is connected or run.
DryRunResult dry_run_asset(std::string asset_name, const std::vector<compile::ResolvedOnDriftEntry>& on_drift) {
  DryRunResult result{std::move(asset_name), {}};
  for (const auto& entry : on_drift)
    for (const auto& condition : entry.conditions) result.conditions.push_back({condition.name(), condition});
  return result;
}

// Each condition's JSON gets a name field beside its own fields; the result is an object with
// assetName and conditions.
nlohmann::json to_generic_json(const DryRunResult& result) {
  nlohmann::json conditions = nlohmann::json::array();
  for (const auto& c : result.conditions) {
    nlohmann::json item = nlohmann::json(to_json_value(c.condition));
    item["name"] = c.name;  // the same name the condition carries
    conditions.push_back(std::move(item));
  }
  nlohmann::json out = nlohmann::json::object();
  out["assetName"] = result.asset_name;
  out["conditions"] = std::move(conditions);
  return out;
}

EvaluateResult<DryRunResult> dry_run_from_compiled(const std::string& compiled_yaml) {
  VESK_TRY(auto asset, parse_compiled(compiled_yaml));
  return dry_run_asset(asset.metadata.name, asset.spec.on_drift);
}

asio::awaitable<EvaluateResult<AssetEvalResult>> evaluate_from_compiled(std::string compiled_yaml,
                                                                        AssetRunContext context) {
  VESK_CO_TRY(auto asset, parse_compiled(compiled_yaml));
  auto run = co_await run_asset(std::move(context), std::make_shared<const compile::CompiledAsset>(std::move(asset)));
  // A failure keeps only its evaluate error, and the connect detail is dropped. A failed cache
  // write becomes the call's error even though the result was evaluated.
  VESK_CO_TRY(auto done, std::move(run), [](AssetRunFailure f) { return std::move(f.error); });
  if (done.cache_error) co_return std::unexpected(EvaluateError::cache(done.cache_error->display()));
  co_return std::move(done.result);
}

EvaluateResult<std::vector<DryRunResult>> dry_run_loaded(const std::vector<std::pair<std::string, std::string>>& assets) {
  std::vector<DryRunResult> out;
  out.reserve(assets.size());
  // Stops at the first asset whose YAML fails to parse; the paired name is unused, because each
  // result names its asset from the parsed metadata.
  for (const auto& [name, yaml] : assets) {
    VESK_TRY(auto one, dry_run_from_compiled(yaml));
    out.push_back(std::move(one));
  }
  return out;
}

asio::awaitable<EvaluateResult<std::vector<AssetEvalResult>>> evaluate_loaded(
    std::vector<std::pair<std::string, std::string>> assets, AssetRunContext context) {
  // No assets: an empty list, without spawning or waiting.
  if (assets.empty()) co_return std::vector<AssetEvalResult>{};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto gathering = std::make_shared<Gathering>(ex, assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    auto& task = gathering->tasks[i];
    task.strand = rt::spawn_executor(ex);
    // Each task owns its asset's YAML and gets its own copy of the context.
    auto body = rt::started_later(evaluate_one(gathering, i, std::move(assets[i].second), context));
    asio::co_spawn(task.strand, std::move(body),
                   asio::bind_cancellation_slot(
                       task.cancel.slot(), rt::TaskEnd(task.strand, [gathering, i](const std::exception_ptr& escaped) {
                         gathering->task_ended(i, escaped);
                       })));
  }
  // An error here means this wait was cancelled before every task had ended.
  auto [ended] = co_await gathering->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ended) {
    // This call was cancelled: so is every asset, and the call returns once
    // they have all unwound.
    co_await asio::this_coro::reset_cancellation_state();
    Gathering::cancel_all(gathering);
    co_await gathering->done.async_receive(asio::as_tuple(asio::use_awaitable));
    // The cancellation error is rethrown to the caller.
    throw boost::system::system_error(ended);
  }

  {
    std::lock_guard lock(gathering->mu);
    // An out-of-memory from any task takes precedence over every outcome and is rethrown as it is.
    if (gathering->out_of_memory) std::rethrow_exception(gathering->out_of_memory);
  }
  std::vector<std::pair<std::string, AssetEvalResult>> pairs;
  pairs.reserve(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    auto& outcome = gathering->outcomes[i];
    if (!outcome) continue;  // not started: some asset has failed
    // The first failure in input order is returned, not the first to happen; any results already
    // gathered are dropped.
    if (!*outcome) co_return std::unexpected(std::move(*outcome).error());
    pairs.emplace_back(std::move(assets[i].first), std::move(**outcome));
  }
  // The sort is stable, so equal names keep their input order: inputs named b, a, b come out a, b,
  // b, with the two b results in their original order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AssetEvalResult> results;
  results.reserve(pairs.size());
  for (auto& [name, result] : pairs) results.push_back(std::move(result));
  co_return results;
}

EvaluateResult<EvaluateAllOutput> evaluate_all(const std::filesystem::path& target_dir,
                                               const std::vector<std::string>& selectors,
                                               const std::vector<std::string>& excludes,
                                               const std::optional<std::filesystem::path>& cache_dir, bool dry_run,
                                               const rt::InterruptCheck& interrupted) {
  VESK_TRY(auto runtime, rt::call_runtime(), [](const IoError& e) { return EvaluateError::runtime(e.display()); });
  // Without an explicit directory, the cache sits under the state paths of the vesk directory
  // resolved from the current directory.
  const std::filesystem::path cache =
      cache_dir ? *cache_dir : storage::StatePaths{resolve_vesk_dir(".")}.evaluation_cache();

  VESK_TRY(auto assets, select::load_compiled_assets(target_dir, selectors, excludes), EvaluateError::compile);
  if (dry_run) {
    VESK_TRY(auto dry, dry_run_loaded(assets));
    return EvaluateAllOutput(std::move(dry));
  }
  // There is no log store, so evaluations here are not logged and get no id.
  AssetRunContext context{.default_timeout = resolve_default_timeout().value(),
                          .cache = storage::build_evaluation_cache(cache),
                          .log = nullptr};
  // block_on gives no value when interrupted; the runtime is shut down in either case before the
  // result is looked at.
  auto results = runtime->block_on(evaluate_loaded(std::move(assets), std::move(context)), interrupted);
  runtime->shutdown();
  if (!results) return std::unexpected(EvaluateError::interrupted());
  VESK_TRY(auto evaluated, std::move(*results));
  return EvaluateAllOutput(std::move(evaluated));
}

std::string evaluate_all_json(const EvaluateAllOutput& output) {
  nlohmann::json out = nlohmann::json::array();
  std::visit(
      [&](const auto& records) {
        for (const auto& record : records) out.push_back(to_generic_json(record));
      },
      output);
  // Dry-run and evaluated outputs both become a compact JSON array with one item per asset.
  return dump_json(out, JsonLayout::Compact);
}

}  // namespace vesk::runtime::evaluate
