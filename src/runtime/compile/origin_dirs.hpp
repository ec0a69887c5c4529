// The dbt project directories of a resources directory's Origins, listed
// without running dbt (what a host checks before it compiles).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"

namespace vesk::runtime::compile {

// (Origin name, project directory as written) for every Origin, in resource
// order; a loading error as it is.
CompileResult<std::vector<std::pair<std::string, std::string>>> list_origin_dirs(
    const std::filesystem::path& resources_dir);

// The project directories joined with ", "; empty without Origins.
CompileResult<std::string> list_dbt_origin_dirs(const std::filesystem::path& resources_dir);

}  // namespace vesk::runtime::compile
