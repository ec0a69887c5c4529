/*
 * Sets and clears suspended flags by hand. halt resolves the target directory's compiled asset
 * names and, through the local suspended store, writes a flag for each one that lacks one. resume
 * deletes flags by name, or with no names only lists the asset names in the flag records.
 */
#include "runtime/serve/halt.hpp"

#include "runtime/select_compiled.hpp"
#include "runtime/serve/suspended_dir.hpp"
#include "runtime/storage/local.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/paths.hpp"
#include "support/time.hpp"

namespace vesk::runtime::serve {

namespace stdfs = std::filesystem;

ServeResult<std::vector<std::string>> halt(const stdfs::path& target_dir, const std::string& reason,
                                           const stdfs::path& state_dir) {
  VESK_TRY(const auto names, select::resolve_compiled_asset_names(target_dir, {}, {}), ServeError::compile);
  const storage::LocalSuspendedStore store(storage::StatePaths{state_dir}.suspended());
  // Taken once before the loop, so every flag this call writes carries the same time stamp.
  const std::string suspended_at = format_rfc3339(now_utc());
  std::vector<std::string> halted;
  for (const std::string& name : names) {
    VESK_TRY(const bool suspended, store.exists(name), ServeError::storage);
    // An existing flag is kept and its name left out, so a second identical halt returns an empty
    // list.
    if (suspended) continue;
    VESK_CHECK(store.write(SuspendedInfo{name, reason, suspended_at, std::nullopt}), ServeError::storage);
    halted.push_back(name);
  }
  return halted;
}

IoResult<std::vector<std::string>> resume(std::span<const std::string> names, const stdfs::path& state_dir) {
  const stdfs::path dir = storage::StatePaths{state_dir}.suspended();
  std::vector<std::string> resumed;
  if (names.empty()) {
    VESK_TRY(const auto flags, suspended::list_suspended(dir));
    for (const SuspendedInfo& flag : flags) resumed.push_back(flag.asset_name);
    return resumed;
  }
  for (const std::string& name : names) {
    VESK_TRY(const stdfs::path file, suspended::suspended_path(dir, name));
    // A name with no flag file is skipped and not returned; nothing is removed for it.
    if (!storage::local::has_metadata(file)) continue;
    VESK_CHECK(suspended::remove_suspended(dir, name));
    resumed.push_back(name);
  }
  return resumed;
}

}  // namespace vesk::runtime::serve
