/*
 * Loads every manifest of a resources directory and asks the dbt Origin code for (Origin name,
 * project directory) pairs, then joins the directories into one string; loading errors pass
 * through unchanged.
 */
#include "runtime/compile/origin_dirs.hpp"

#include "runtime/compile/load.hpp"
#include "runtime/kind/origin/dbt/expand.hpp"

namespace vesk::runtime::compile {

CompileResult<std::vector<std::pair<std::string, std::string>>> list_origin_dirs(
    const std::filesystem::path& resources_dir) {
  VESK_TRY(const auto resources, load_resources(resources_dir));
  return kind::origin::dbt::origin_dirs(resources);
}

CompileResult<std::string> list_dbt_origin_dirs(const std::filesystem::path& resources_dir) {
  VESK_TRY(const auto dirs, list_origin_dirs(resources_dir));
  std::string joined;
  for (const auto& [_, dir] : dirs) {
    // The separator goes before every directory but the first.
    if (!joined.empty()) joined += ", ";
    joined += dir;
  }
  return joined;
}

}  // namespace vesk::runtime::compile
