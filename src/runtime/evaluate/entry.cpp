#include "runtime/evaluate/entry.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/select_compiled.hpp"
#include "runtime/config.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/storage/local_cache.hpp"
#include "support/json_tree.hpp"
#include "support/runtime.hpp"
#include "support/record.hpp"

namespace vesk::runtime::evaluate {
namespace {

EvaluateResult<nlohmann::json> parse_generic(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(EvaluateError::serialization(e.what()));
  }
}

EvaluateResult<compile::CompiledAsset> parse_compiled(const std::string& text) {
  auto read = compile::read_compiled_asset(text);
  if (!read) return std::unexpected(EvaluateError::parse_compiled_asset(read.error().display()));
  return std::move(*read);
}

using Outcome = EvaluateResult<std::pair<std::string, nlohmann::json>>;

// The tasks of one call: how many are running, and whether tasks that have
// not started yet should still start.
struct TaskGate {
  std::mutex mutex;
  std::condition_variable idle;
  unsigned running = 0;
  bool closed = false;

  bool enter() {
    std::lock_guard lock(mutex);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex);
    --running;
    idle.notify_all();
  }
  // No new task starts; waits for the running ones to end.
  void close_and_drain() {
    std::unique_lock lock(mutex);
    closed = true;
    idle.wait(lock, [&] { return running == 0; });
  }
};

Outcome run_one(asio::any_io_executor io, std::string name, std::string yaml, DurationValue default_timeout,
                std::filesystem::path cache_dir) {
  try {
    auto done = asio::co_spawn(rt::spawn_executor(io), evaluate_from_compiled(std::move(yaml), default_timeout, std::move(cache_dir)),
                               asio::use_future);
    auto text = done.get();
    if (!text) return std::unexpected(std::move(text).error());
    VESK_TRY(auto value, parse_generic(*text));
    return std::pair{std::move(name), std::move(value)};
  } catch (const std::exception& e) {
    return std::unexpected(EvaluateError::serialization(std::string("task join error: ") + e.what()));
  } catch (...) {
    return std::unexpected(EvaluateError::serialization("task join error: unknown failure"));
  }
}

}  // namespace

DryRunResult dry_run_asset(std::string asset_name, const std::vector<compile::ResolvedOnDriftEntry>& on_drift) {
  DryRunResult result{std::move(asset_name), {}};
  for (const auto& entry : on_drift)
    for (const auto& condition : entry.conditions) result.conditions.push_back({condition.name(), condition});
  return result;
}

std::string dry_run_json(const DryRunResult& result) {
  nlohmann::ordered_json conditions = nlohmann::ordered_json::array();
  for (const auto& c : result.conditions) {
    nlohmann::ordered_json item;
    item["name"] = c.name;
    for (const auto& [key, value] : to_json_value(c.condition).items()) item[key] = value;
    conditions.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["assetName"] = result.asset_name;
  out["conditions"] = std::move(conditions);
  return dump_json(out, JsonLayout::Compact);
}

EvaluateResult<std::string> dry_run_from_compiled(const std::string& compiled_yaml) {
  VESK_TRY(auto asset, parse_compiled(compiled_yaml));
  return dry_run_json(dry_run_asset(asset.metadata.name, asset.spec.on_drift));
}

asio::awaitable<EvaluateResult<std::string>> evaluate_from_compiled(std::string compiled_yaml,
                                                                    DurationValue default_timeout,
                                                                    std::filesystem::path cache_dir) {
  VESK_CO_TRY(auto asset, parse_compiled(compiled_yaml));
  std::unique_ptr<Connection> connection;
  if (asset.connection) {
    VESK_CO_TRY(connection, kind::connection::connect(*asset.connection, default_timeout),
                EvaluateError::connection);
  }
  auto result = co_await evaluate_asset(asset.metadata.name, std::move(asset.spec.on_drift), connection.get(),
                                        default_timeout, nullptr);
  if (!result) co_return std::unexpected(std::move(result).error());
  auto cached = storage::LocalCache(std::move(cache_dir)).write(*result);
  if (!cached) co_return std::unexpected(EvaluateError::cache(cached.error().display()));
  co_return to_compact_json(*result);
}

EvaluateResult<std::string> dry_run_loaded(const std::vector<std::pair<std::string, std::string>>& assets) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, yaml] : assets) {
    VESK_TRY(auto text, dry_run_from_compiled(yaml));
    VESK_TRY(auto value, parse_generic(text));
    out.push_back(std::move(value));
  }
  return dump_json(out, JsonLayout::Compact);
}

EvaluateResult<std::string> evaluate_loaded(rt::Runtime& runtime,
                                            std::vector<std::pair<std::string, std::string>> assets,
                                            DurationValue default_timeout, const std::filesystem::path& cache_dir) {
  auto gate = std::make_shared<TaskGate>();
  std::vector<std::future<Outcome>> handles;
  handles.reserve(assets.size());
  for (auto& [name, yaml] : assets) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    handles.push_back(promise->get_future());
    asio::post(runtime.blocking_pool(), [gate, promise, io = runtime.executor(), name = std::move(name),
                                         yaml = std::move(yaml), default_timeout, cache_dir]() mutable {
      if (!gate->enter()) return;  // the call has failed already: dropped
      Outcome outcome = run_one(io, std::move(name), std::move(yaml), default_timeout, std::move(cache_dir));
      gate->leave();
      promise->set_value(std::move(outcome));
    });
  }

  std::vector<std::pair<std::string, nlohmann::json>> pairs;
  pairs.reserve(handles.size());
  for (auto& handle : handles) {
    Outcome outcome = [&]() -> Outcome {
      try {
        return handle.get();
      } catch (const std::exception& e) {
        return std::unexpected(EvaluateError::serialization(std::string("task join error: ") + e.what()));
      }
    }();
    if (!outcome) {
      // Evaluations already running finish (and write their cache files)
      // before the call returns; the rest never start.
      gate->close_and_drain();
      return std::unexpected(std::move(outcome).error());
    }
    pairs.push_back(std::move(*outcome));
  }

  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json out = nlohmann::json::array();
  for (auto& [name, value] : pairs) out.push_back(std::move(value));
  return dump_json(out, JsonLayout::Compact);
}

EvaluateResult<std::string> evaluate_all(const std::filesystem::path& target_dir,
                                         const std::vector<std::string>& selectors,
                                         const std::vector<std::string>& excludes,
                                         const std::optional<std::filesystem::path>& cache_dir, bool dry_run) {
  auto runtime = rt::Runtime::create({.workers = 0, .blocking_threads = kMaxConcurrentAssets});
  if (!runtime) return std::unexpected(EvaluateError::runtime(runtime.error().display()));
  const std::filesystem::path cache = cache_dir ? *cache_dir : resolve_vesk_dir(".") / "cache" / "evaluate";

  VESK_TRY(auto assets, select::load_compiled_assets(target_dir, selectors, excludes), EvaluateError::compile);
  if (dry_run) return dry_run_loaded(assets);
  const DurationValue default_timeout = resolve_default_timeout().value();
  auto result = evaluate_loaded(**runtime, std::move(assets), default_timeout, cache);
  (*runtime)->shutdown();
  return result;
}

}  // namespace vesk::runtime::evaluate
