// The two rules a name passes before it becomes part of a path.
#pragma once

#include <string_view>

#include "runtime/storage/error.hpp"

namespace vesk::runtime::storage {

// A name the state stores may use as a file name or an object-key segment:
// not empty, not "." or "..", and free of "/", "\" and NUL. Nothing else is
// refused ("..a", ".x", "a b" and non-ASCII names pass).
bool is_valid_filename(std::string_view name);
// The same, as the stores report it: InvalidFilename carrying the name.
StorageResult<void> validate_filename(std::string_view name);

// The stricter rule for an asset name that names a directory of stage output
// files or inspection records: what `is_valid_filename` refuses, and also any
// name that holds ".." anywhere.
bool is_valid_asset_dir_name(std::string_view name);

}  // namespace vesk::runtime::storage
