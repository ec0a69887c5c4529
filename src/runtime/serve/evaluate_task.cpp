// The evaluate task and its condition cache (declared in reconciler.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "runtime/evaluate/asset_run.hpp"
#include "runtime/serve/reconciler.hpp"
#include "runtime/storage/build.hpp"
#include "runtime/storage/paths.hpp"
#include "support/process.hpp"
#include "support/result.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;
using evaluate::EvaluateError;
template <class T>
using EvaluateResult = evaluate::EvaluateResult<T>;

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

SystemTime wall_now(const EvaluateTaskInput& input) { return input.clock ? input.clock->utc_now() : now_utc(); }

// A length of time as whole seconds and the nanoseconds below one; negative
// lengths have negative seconds and still non-negative nanoseconds.
struct Span {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;  // 0 <= nanos < 1e9
};

// `now` minus the instant `cached_at` names. Both fit 64-bit seconds with
// room to spare (the text holds the years 0 to 9999), so this never
// overflows; nullopt when the text is no RFC 3339 time.
std::optional<Span> age_of(std::string_view cached_at, SystemTime now) {
  const auto at = parse_rfc3339(cached_at);
  if (!at) return std::nullopt;
  const std::int64_t now_ns = now.time_since_epoch().count();
  std::int64_t now_secs = now_ns / kNanosPerSec;
  std::int64_t now_nanos = now_ns % kNanosPerSec;
  if (now_nanos < 0) {
    now_nanos += kNanosPerSec;
    --now_secs;
  }
  Span age{now_secs - at->unix_secs, now_nanos - static_cast<std::int64_t>(at->nanos)};
  if (age.nanos < 0) {
    age.nanos += kNanosPerSec;
    --age.secs;
  }
  return age;
}

// Whether an entry of `age` is still within `ttl`: at least zero and strictly
// below it. Compared field by field rather than as one count of nanoseconds,
// so a time to live of any size (beyond every age a date can give) stays
// exact and reuses any entry of age >= 0.
bool within(const Span& age, DurationValue ttl) {
  if (age.secs < 0) return false;
  const auto secs = static_cast<std::uint64_t>(age.secs);
  const auto nanos = static_cast<std::uint32_t>(age.nanos);
  return secs < ttl.secs || (secs == ttl.secs && nanos < ttl.nanos);
}

// Whether any condition may reuse a cached result: without a time to live
// anywhere the condition cache need not be read.
bool any_cache_ttl(const compile::CompiledAsset& asset) {
  if (asset.spec.evaluate_cache_ttl) return true;
  for (const auto& entry : asset.spec.on_drift)
    for (const auto& condition : entry.conditions)
      if (condition.evaluate_cache_ttl()) return true;
  return false;
}

evaluate::CachedResults results_of(const storage::ConditionCacheMap& entries) {
  evaluate::CachedResults out;
  for (const auto& [name, entry] : entries) out.emplace(name, entry.result);
  return out;
}

// The compiled asset the input carries, or parsed from its text.
EvaluateResult<std::shared_ptr<const compile::CompiledAsset>> parsed(const EvaluateTaskInput& input) {
  if (input.asset) return input.asset;
  VESK_TRY(compile::CompiledAsset asset, compile::read_compiled_asset(input.compiled_yaml),
           [](const auto& error) { return EvaluateError::parse_compiled_asset(error.display()); });
  return std::make_shared<const compile::CompiledAsset>(std::move(asset));
}

// What became of a write into the cache entry at `path`.
CacheEntryWrite written_at(const std::filesystem::path& path, const std::optional<storage::StorageError>& failure) {
  if (!failure) return CacheEntryWrite::written();
  return CacheEntryWrite::failed(utf8_lossy(path.native()), failure->display());
}

// Parse, evaluate with the reusable results; the cache writes are handed
// back in `cache_write`. The permit is held by the caller.
asio::awaitable<EvaluateResult<evaluate::AssetEvalResult>> evaluate_for_cache(const EvaluateTaskInput& input,
                                                                              CacheWriter& cache_write) {
  VESK_CO_TRY(std::shared_ptr<const compile::CompiledAsset> asset, parsed(input));
  const auto condition_cache = input.condition_cache ? storage::build_condition_cache(
                                                         storage::StatePaths{input.state_dir}.evaluation_cache())
                                                   : nullptr;

  storage::ConditionCacheMap reused;
  if (condition_cache && !input.post_sync && any_cache_ttl(*asset)) {
    reused = co_await rt::run_blocking([asset, condition_cache, now = wall_now(input)] {
      return resolve_cached_conditions(*asset, *condition_cache, now);
    });
  }

  const auto evaluation_cache = storage::build_evaluation_cache(input.cache_dir);
  evaluate::AssetRunContext context{.default_timeout = input.default_timeout.value(),
                                    .cache = evaluation_cache,
                                    .log = nullptr,
                                    .reuse = results_of(reused),
                                    .cache_later = true};
  VESK_CO_TRY(evaluate::AssetRun run, co_await evaluate::run_asset(std::move(context), asset),
              [](evaluate::AssetRunFailure failure) { return std::move(failure.error); });
  // Both caches in the same hand-off; the condition cache also when the
  // evaluation cache could not be written.
  cache_write = [write = std::move(run.cache_write), evaluation_cache, asset, reused = std::move(reused),
                 condition_cache, clock = input.clock](const evaluate::AssetEvalResult& result) mutable {
    CachesWritten out;
    if (write) out.evaluation = written_at(evaluation_cache->entry_path(asset->metadata.name), write());
    if (condition_cache) {
      const auto written =
          update_condition_cache(*asset, result, reused, *condition_cache, clock ? clock->utc_now() : now_utc());
      out.conditions = written_at(condition_cache->entry_path(asset->metadata.name),
                                  written ? std::nullopt : std::optional(written.error()));
    }
    return out;
  };
  co_return std::move(run.result);
}

}  // namespace

namespace {

using Held = std::optional<rt::AsyncSemaphore::Permit>;

// The evaluation once it holds its place, to the outcome handed on. Its
// frame, and the chain of the conditions' frames below it, are made only
// now: thousands of evaluations due together wait for a place in the small
// frame of their task.
//
// The places only spread a burst: an evaluation past its first second (as
// long as a start counts against the room for children) gives its place
// back, so long-running work never holds others' starts.
asio::awaitable<void> evaluate_in_place(const EvaluateTaskInput& input, std::string started_at, Held permit, Held place,
                                        const EvaluateSink& deliver) {
  auto held = std::make_shared<Held>(std::move(place));
  asio::steady_timer aging(co_await asio::this_coro::executor);
  if (*held) {
    aging.expires_after(process::kRoomAge);
    aging.async_wait([held](boost::system::error_code ec) {
      if (!ec) held->reset();
    });
  }
  CacheWriter cache_write;
  auto result = co_await evaluate_for_cache(input, cache_write);
  std::string finished_at = format_rfc3339(wall_now(input));
  // Given back before the outcome is handed on, as at the task's end.
  aging.cancel();
  held->reset();
  permit.reset();
  deliver(EvaluateTaskOutcome{input.name, EvaluateOutcome{std::move(started_at), std::move(finished_at), std::move(result)},
                              std::move(cache_write)});
}

}  // namespace

asio::awaitable<void> spawn_evaluate(EvaluateTaskInput input, EvaluateSink deliver) {
  // Once the spawning thread has let go (see rt::started_later).
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Held permit;
  if (input.permits) permit = co_await input.permits->acquire();
  Held place;
  if (input.places) place = co_await input.places->acquire();
  if (input.stopping && input.stopping->load()) throw boost::system::system_error(asio::error::operation_aborted);
  // It starts once it holds its place.
  std::string started_at = evaluation_started_at(input.clock.get());
  co_await evaluate_in_place(input, std::move(started_at), std::move(permit), std::move(place), deliver);
}

asio::awaitable<void> spawn_evaluate_placed(EvaluateTaskInput input, std::string started_at,
                                            rt::AsyncSemaphore::Permit place, EvaluateSink deliver) {
  // Once the spawning thread has let go (see rt::started_later).
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (input.stopping && input.stopping->load()) throw boost::system::system_error(asio::error::operation_aborted);
  co_await evaluate_in_place(input, std::move(started_at), std::nullopt, std::move(place), deliver);
}

std::string evaluation_started_at(const Clock* clock) { return format_rfc3339(clock ? clock->utc_now() : now_utc()); }

asio::awaitable<EvaluateTaskOutcome> spawn_evaluate(EvaluateTaskInput input) {
  std::optional<EvaluateTaskOutcome> outcome;
  co_await spawn_evaluate(std::move(input), [&outcome](EvaluateTaskOutcome done) { outcome = std::move(done); });
  co_return std::move(*outcome);
}

void write_evaluation_caches(EvaluateOutcome& outcome, CacheWriter& write) {
  if (!write || !outcome.result) return;
  outcome.caches = write(*outcome.result);
}

storage::ConditionCacheMap resolve_cached_conditions(const compile::CompiledAsset& asset,
                                                     const storage::ConditionCache& cache, SystemTime now) {
  auto read = cache.read(asset.metadata.name);
  if (!read || !*read) return {};
  const storage::ConditionCacheMap& entries = **read;

  storage::ConditionCacheMap reusable;
  for (const auto& entry : asset.spec.on_drift) {
    for (const auto& condition : entry.conditions) {
      std::optional<Duration> ttl = condition.evaluate_cache_ttl();
      if (!ttl) ttl = asset.spec.evaluate_cache_ttl;
      if (!ttl) continue;
      const auto cached = entries.find(condition.name());
      if (cached == entries.end()) continue;
      const auto age = age_of(cached->second.cached_at, now);
      if (age && within(*age, ttl->value())) reusable.insert_or_assign(cached->first, cached->second);
    }
  }
  return reusable;
}

storage::StorageResult<void> update_condition_cache(const compile::CompiledAsset& asset,
                                                    const evaluate::AssetEvalResult& result,
                                                    const storage::ConditionCacheMap& reused,
                                                    const storage::ConditionCache& cache, SystemTime now) {
  const std::string stamp = format_rfc3339(now);
  storage::ConditionCacheMap entries;
  for (const auto& condition : result.conditions) {
    const auto earlier = reused.find(condition.condition_name);
    const bool kept = earlier != reused.end() && earlier->second.result == condition;
    entries.insert_or_assign(condition.condition_name,
                             storage::ConditionCacheEntry{condition, kept ? earlier->second.cached_at : stamp});
  }
  return cache.write(asset.metadata.name, entries);
}

}  // namespace vesk::runtime::serve
