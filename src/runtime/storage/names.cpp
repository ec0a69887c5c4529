/*
 * Checks a name before it becomes a path part; validate_filename turns a refusal into
 * InvalidFilename, and the asset-directory rule refuses any "..".
 */
#include "runtime/storage/names.hpp"

#include <string>

namespace vesk::runtime::storage {

bool is_valid_filename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end the set before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

StorageResult<void> validate_filename(std::string_view name) {
  if (!is_valid_filename(name)) return std::unexpected(StorageError::invalid_filename(std::string(name)));
  return {};
}

bool is_valid_asset_dir_name(std::string_view name) {
  return is_valid_filename(name) && name.find("..") == std::string_view::npos;
}

}  // namespace vesk::runtime::storage
