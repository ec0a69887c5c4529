// Stopping and restarting serve's automatic syncs by hand: suspended flags
// written and removed in the local suspended directory of a state directory.
// Serve on an object-store back end keeps its flags in the store and does not
// see these files.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "runtime/serve/error.hpp"
#include "support/io_error.hpp"

namespace vesk::runtime::serve {

// Writes a flag with `reason` for every compiled asset of `target_dir` that
// has none yet, all with one time stamp, and returns those names in order.
// An asset already suspended keeps its flag as it is. A failure part-way
// leaves the flags written before it.
ServeResult<std::vector<std::string>> halt(const std::filesystem::path& target_dir, const std::string& reason,
                                           const std::filesystem::path& state_dir);

// Removes the flags of `names` (taken literally, in order) and returns the
// names that had one. With no names nothing is removed and the result is
// the asset name of every flag record; a flag file that cannot be read as
// text (not UTF-8 included) fails the call.
IoResult<std::vector<std::string>> resume(std::span<const std::string> names,
                                          const std::filesystem::path& state_dir);

}  // namespace vesk::runtime::serve
