// Serve's cache writes of an evaluation, what became of them, and their
// warnings. A cache entry that cannot be written is a fault of this host,
// never the asset's: the evaluation stands for every decision, and the
// failure is only told (WARN "failed to write evaluation cache" / "failed to
// write condition cache", with `asset`, `path` and `error`), once per asset,
// cache and cause until a write of that cache succeeds again.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/evaluate/result.hpp"
#include "runtime/serve/event_log.hpp"

namespace vesk::runtime::serve {

// What became of writing an evaluation to one cache.
struct CacheEntryWrite {
  enum class State { NotTried, Written, Failed };
  State state = State::NotTried;
  std::string path;   // Failed: where the entry could not be written
  std::string error;  // Failed: the storage error's display text

  static CacheEntryWrite written() { return {State::Written, {}, {}}; }
  static CacheEntryWrite failed(std::string path, std::string error) {
    return {State::Failed, std::move(path), std::move(error)};
  }
  friend bool operator==(const CacheEntryWrite&, const CacheEntryWrite&) = default;
};

// An evaluation's two caches; each is written whatever became of the other.
struct CachesWritten {
  CacheEntryWrite evaluation;  // the whole evaluation
  CacheEntryWrite conditions;  // its condition results (NotTried for an asset that keeps none)
  friend bool operator==(const CachesWritten&, const CachesWritten&) = default;
};

// An evaluation's cache writes, handed the evaluated result (blocking).
using CacheWriter = std::move_only_function<CachesWritten(const evaluate::AssetEvalResult&)>;

// The failed writes of one controller's assets, told as the header says: a
// cause (the error's text) is told once per asset and cache, and again only
// after a write of that cache has succeeded in between.
class CacheWarnings {
 public:
  explicit CacheWarnings(EventLog log = {}) : log_(log) {}

  void note(const std::string& asset, const CachesWritten& caches);

 private:
  enum class Which { Evaluation, Conditions };
  void note(const std::string& asset, Which which, const CacheEntryWrite& write);

  // The causes told since the cache's last successful write, by asset and cache.
  std::map<std::pair<std::string, Which>, std::set<std::string>> told_;
  EventLog log_;
};

}  // namespace vesk::runtime::serve
