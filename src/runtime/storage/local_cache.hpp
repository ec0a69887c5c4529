// The evaluation caches as files of one cache directory (by default
// `cache/evaluate` of the state directory): "{asset}.json" holds the whole
// evaluation, the subdirectory "{asset}" one "{condition}.json" per cached
// condition. Files are replaced atomically but not flushed to disk: a cache
// file lost to a power loss is made again by the next evaluation. `lock` is
// how the files are locked (flock; a test hands in another).
#pragma once

#include <filesystem>

#include "runtime/storage/cache.hpp"
#include "support/fs.hpp"

namespace vesk::runtime::storage {

class LocalConditionCache final : public ConditionCache {
 public:
  explicit LocalConditionCache(std::filesystem::path dir, fs::LockFile lock = &fs::lock_file)
      : dir_(std::move(dir)), lock_(lock) {}
  const std::filesystem::path& dir() const { return dir_; }

  StorageResult<void> write_condition(std::string_view asset_name, std::string_view condition_name,
                                      const ConditionCacheEntry& entry) const override;
  StorageResult<std::optional<ConditionCacheMap>> read(std::string_view asset_name) const override;
  StorageResult<void> write(std::string_view asset_name, const ConditionCacheMap& entries) const override;
  std::filesystem::path entry_path(std::string_view asset_name) const override;

 private:
  std::filesystem::path dir_;
  fs::LockFile lock_;
};

class LocalCache final : public Cache {
 public:
  explicit LocalCache(std::filesystem::path dir, fs::LockFile lock = &fs::lock_file)
      : dir_(std::move(dir)), lock_(lock) {}
  const std::filesystem::path& dir() const { return dir_; }

  StorageResult<std::optional<evaluate::AssetEvalResult>> read(std::string_view asset_name) const override;
  StorageResult<void> write(const evaluate::AssetEvalResult& result) const override;
  std::filesystem::path entry_path(std::string_view asset_name) const override;

 private:
  std::filesystem::path dir_;
  fs::LockFile lock_;
};

}  // namespace vesk::runtime::storage
