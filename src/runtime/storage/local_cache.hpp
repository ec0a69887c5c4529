// The evaluation caches as files of one cache directory (by default
// `cache/evaluate` of the state directory): "{asset}.json" holds the whole
// evaluation, the subdirectory "{asset}" one file per cached condition (see
// condition_file_name). Files are replaced atomically but not flushed to
// disk: a cache file lost to a power loss is made again by the next
// evaluation. `lock` is how the files are locked (flock; a test hands in
// another).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/storage/cache.hpp"
#include "support/fs.hpp"

namespace vesk::runtime::storage {

// The file of a condition's entry in its asset's directory. Any condition
// name is cached:
// - "{condition}.json" when that is a file name (the name passes
//   validate_filename, and with ".json" it is at most 255 bytes) and the
//   name is not of the form below;
// - otherwise "sha256-{h}.json", `h` the 64 lower-case hexadecimal digits of
//   the name's SHA-256: a name too long for a file, or holding "/", "\" or
//   NUL, or "." or "..", or itself of that form.
// No name of the first kind has the second form, and the second is one per
// name, so two conditions never share a file. The hashed file is read back
// under the name its result carries, and only when that name hashes to it.
std::string condition_file_name(std::string_view condition_name);

// An entry is written under `condition_name`, which its result carries too
// (`result.conditionName`): the name a hashed entry is found again by.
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
