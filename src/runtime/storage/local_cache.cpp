/*
 * Keeps two evaluation caches as JSON files under one directory. condition_file_name turns each
 * condition name into either that name plus ".json" or a hashed name. LocalConditionCache writes
 * one such file per condition into the asset's subdirectory, and its read lists that subdirectory,
 * recovering hashed names from the result stored inside each file. LocalCache keeps one
 * "{asset}.json" file per asset. Both classes write through local::write_cache_file and read
 * through fs::read_swapped, each with the class's own `lock_`.
 */
#include "runtime/storage/local_cache.hpp"

#include <algorithm>
#include <system_error>

#include "runtime/storage/local_files.hpp"
#include "runtime/storage/names.hpp"
#include "support/async.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"

namespace vesk::runtime::storage {
namespace {
namespace stdfs = std::filesystem;

// Every entry file ends in this suffix, so local::json_entry_name finds both kinds when listing.
constexpr std::string_view kEntrySuffix = ".json";
constexpr std::string_view kHashedPrefix = "sha256-";
constexpr std::size_t kHashDigits = 64;
// The longest file name the usual file systems take.
constexpr std::size_t kMaxFileNameBytes = 255;

// Whether `stem` has the form of a hashed entry's name: the prefix and 64
// lower-case hexadecimal digits.
bool is_hashed_stem(std::string_view stem) {
  // The stem must be exactly 7 + 64 = 71 bytes and start with the prefix. Upper-case hex digits do
  // not match, so "sha256-" followed by 64 digits that include 'A' is an ordinary stem.
  if (stem.size() != kHashedPrefix.size() + kHashDigits || !stem.starts_with(kHashedPrefix)) return false;
  return std::ranges::all_of(stem.substr(kHashedPrefix.size()),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string condition_file_name(std::string_view condition_name) {
  // For example, "ready" becomes "ready.json". A 251-byte name would need 251 + 5 = 256 bytes,
  // which is over 255, so it is hashed. A name that already looks like a hashed stem is hashed
  // again, so it can never collide with another name's hash file.
  const bool fits = is_valid_filename(condition_name) &&
                    condition_name.size() + kEntrySuffix.size() <= kMaxFileNameBytes && !is_hashed_stem(condition_name);
  std::string file_name =
      fits ? std::string(condition_name) : std::string(kHashedPrefix) + crypto::sha256_hex(condition_name);
  file_name += kEntrySuffix;
  return file_name;
}

StorageResult<void> LocalConditionCache::write_condition(std::string_view asset_name, std::string_view condition_name,
                                                         const ConditionCacheEntry& entry) const {
  // A refused asset name returns its error before any path is built from it.
  VESK_CHECK(validate_filename(asset_name));
  const stdfs::path asset_dir = dir_ / std::string(asset_name);
  const std::string content = to_json_text(entry, JsonLayout::Pretty);
  // write_cache_file creates the asset's subdirectory the first time it finds it missing.
  return local::write_cache_file(asset_dir / condition_file_name(condition_name), content, lock_);
}

StorageResult<std::optional<ConditionCacheMap>> LocalConditionCache::read(std::string_view asset_name) const {
  VESK_CHECK(validate_filename(asset_name));
  const stdfs::path asset_dir = dir_ / std::string(asset_name);
  // A missing asset directory means nothing is cached (nullopt), not an error.
  if (!local::has_metadata(asset_dir)) return std::optional<ConditionCacheMap>();
  std::error_code ec;
  stdfs::directory_iterator it(asset_dir, ec);
  ConditionCacheMap out;
  // An iteration error ends the loop and is returned after it. One unreadable or unparsable entry
  // file fails the whole read.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto name = local::json_entry_name(it->path());
    if (!name) continue;
    VESK_TRY(const std::string text, fs::read_swapped(it->path(), lock_), StorageError::io);
    VESK_TRY(auto entry, read_json_record<ConditionCacheEntry>(text), StorageError::json);
    // A plain stem is the condition's name itself. The name carried inside the entry is not
    // compared with it.
    if (!is_hashed_stem(*name)) {
      out.insert_or_assign(*name, std::move(entry));
      continue;
    }
    // A hashed file names its condition only through the result it holds,
    // and is that condition's entry only when it bears the name's hash.
    if (condition_file_name(entry.result.condition_name) != it->path().filename().native()) continue;
    // The name is copied out before the entry is moved in the same call, because the order in
    // which those arguments are evaluated is unspecified.
    std::string condition_name = entry.result.condition_name;
    out.insert_or_assign(std::move(condition_name), std::move(entry));
  }
  if (ec) return std::unexpected(StorageError::io(io_error_from_code(ec)));
  // A directory with no usable entries reads the same as a missing one.
  if (out.empty()) return std::optional<ConditionCacheMap>();
  return std::optional<ConditionCacheMap>(std::move(out));
}

StorageResult<void> LocalConditionCache::write(std::string_view asset_name, const ConditionCacheMap& entries) const {
  // Entries are written one at a time. The first failure is returned, and the entries written
  // before it stay on disk.
  for (const auto& [condition_name, entry] : entries) VESK_CHECK(write_condition(asset_name, condition_name, entry));
  return {};
}

std::filesystem::path LocalConditionCache::entry_path(std::string_view asset_name) const {
  return dir_ / std::string(asset_name);
}

// named_file refuses a bad asset name. A missing file reads as nullopt.
StorageResult<std::optional<evaluate::AssetEvalResult>> LocalCache::read(std::string_view asset_name) const {
  rt::assert_not_io_thread("reading the evaluation cache");
  VESK_TRY(const stdfs::path file, local::named_file(dir_, asset_name, ".json"));
  if (!local::has_metadata(file)) return std::optional<evaluate::AssetEvalResult>();
  VESK_TRY(const std::string text, fs::read_swapped(file, lock_), StorageError::io);
  VESK_TRY(auto result, evaluate::read_asset_eval_result(text), StorageError::json);
  return std::optional<evaluate::AssetEvalResult>(std::move(result));
}

StorageResult<void> LocalCache::write(const evaluate::AssetEvalResult& result) const {
  rt::assert_not_io_thread("writing the evaluation cache");
  // cache_file_in creates `dir_` even when it refuses the name.
  VESK_TRY(const stdfs::path file, local::cache_file_in(dir_, result.asset_name));
  return local::write_cache_file(file, evaluate::to_pretty_json(result), lock_);
}

std::filesystem::path LocalCache::entry_path(std::string_view asset_name) const {
  // This is the same "{asset}.json" path that named_file builds for read.
  return dir_ / (std::string(asset_name) + ".json");
}

}  // namespace vesk::runtime::storage
