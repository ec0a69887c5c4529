// The evaluation caches: per-condition results (serve) and the whole
// evaluation of an asset (evaluation, sync, asset status).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/evaluate/result.hpp"
#include "runtime/storage/error.hpp"
#include "support/record_table.hpp"

namespace vesk::runtime::storage {

// One cached condition result.
struct ConditionCacheEntry {
  evaluate::ConditionResult result;
  std::string cached_at;  // RFC 3339, UTC

  friend bool operator==(const ConditionCacheEntry&, const ConditionCacheEntry&) = default;
};

using ConditionCacheMap = std::map<std::string, ConditionCacheEntry>;

// Cached condition results per asset.
class ConditionCache {
 public:
  virtual ~ConditionCache() = default;

  virtual StorageResult<void> write_condition(std::string_view asset_name, std::string_view condition_name,
                                              const ConditionCacheEntry& entry) const = 0;
  // Condition name to entry; nullopt when nothing is cached (never an empty map).
  virtual StorageResult<std::optional<ConditionCacheMap>> read(std::string_view asset_name) const = 0;
  // `write_condition` for each entry in turn, stopping at the first failure
  // (entries written before it stay).
  virtual StorageResult<void> write(std::string_view asset_name, const ConditionCacheMap& entries) const = 0;
  // Where the asset's condition results are kept, for messages: the
  // directory of its entries.
  virtual std::filesystem::path entry_path(std::string_view asset_name) const = 0;
};

// The whole evaluation of an asset.
class Cache {
 public:
  virtual ~Cache() = default;

  // nullopt when nothing is cached.
  virtual StorageResult<std::optional<evaluate::AssetEvalResult>> read(std::string_view asset_name) const = 0;
  // Stored under the result's asset name.
  virtual StorageResult<void> write(const evaluate::AssetEvalResult& result) const = 0;
  // Where the asset's evaluation is kept, for messages: its entry's file.
  virtual std::filesystem::path entry_path(std::string_view asset_name) const = 0;
};

}  // namespace vesk::runtime::storage

template <>
constexpr auto vesk::record_fields<vesk::runtime::storage::ConditionCacheEntry>() {
  using T = vesk::runtime::storage::ConditionCacheEntry;
  return fields("struct ConditionCacheEntry", required("result", &T::result), required("cached_at", &T::cached_at));
}
