// The flag files of a local suspended directory, one "{asset}.json" holding a
// SuspendedInfo each, as halt and resume handle them.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "runtime/serve/suspended.hpp"
#include "support/io_error.hpp"

namespace vesk::runtime::serve::suspended {

// `dir`/"{asset}.json"; a name the stores refuse (empty, ".", "..", or holding
// "/", "\" or NUL) is an invalid-input error "invalid filename: {name}".
IoResult<std::filesystem::path> suspended_path(const std::filesystem::path& dir, std::string_view asset_name);

// Removes the asset's flag; a flag that is not there is no error.
IoResult<void> remove_suspended(const std::filesystem::path& dir, std::string_view asset_name);

// Every readable flag of `dir`, by asset name (byte order): entries whose
// extension is exactly "json"; a file that does not hold a flag record is
// passed over, one that cannot be read as text (an OS error, or bytes that
// are no UTF-8) ends the listing with its error. A directory that does not
// exist holds no flags.
IoResult<std::vector<SuspendedInfo>> list_suspended(const std::filesystem::path& dir);

}  // namespace vesk::runtime::serve::suspended
