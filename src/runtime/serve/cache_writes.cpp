/*
 * Turns the outcome of an evaluation's two cache writes into warnings. The public note passes each
 * cache to the private one, which clears or records the causes already told in told_. A cause is
 * told once per asset and cache until that cache is written successfully again.
 */
#include "runtime/serve/cache_writes.hpp"

namespace vesk::runtime::serve {

namespace {
// The caches are the evaluate task's: their line is its module's.
constexpr std::string_view kCacheTarget = "vesk_core::runtime::serve::reconciler";
}  // namespace

void CacheWarnings::note(const std::string& asset, const CachesWritten& caches) {
  note(asset, Which::Evaluation, caches.evaluation);
  note(asset, Which::Conditions, caches.conditions);
}

void CacheWarnings::note(const std::string& asset, Which which, const CacheEntryWrite& write) {
  switch (write.state) {
    case CacheEntryWrite::State::NotTried:
      return;
    case CacheEntryWrite::State::Written:
      // A success forgets every cause told for this asset and cache, so the same failure text is
      // told again later.
      told_.erase({asset, which});
      return;
    case CacheEntryWrite::State::Failed:
      break;
  }
  // Insert returns false for a cause already told since the last success, which keeps repeats
  // silent.
  if (!told_[{asset, which}].insert(write.error).second) return;
  log_.emit(vesk::log::Level::Warn, kCacheTarget,
            which == Which::Evaluation ? "failed to write evaluation cache" : "failed to write condition cache",
            {{"asset", asset}, {"path", write.path}, {"error", write.error}});
}

}  // namespace vesk::runtime::serve
