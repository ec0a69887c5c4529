/*
 * Lists an asset's inspection records from the store of the state directory, optionally back-fills
 * their empty job lists on the given runtime, and returns them as compact JSON.
 */
#include "runtime/inspect/list.hpp"

#include <utility>
#include <vector>

#include "runtime/config.hpp"
#include "runtime/inspect/backfill.hpp"
#include "runtime/inspect/store.hpp"
#include "runtime/storage/paths.hpp"

namespace vesk::runtime::inspect::entry {

TextResult<std::string> list_inspections(std::string_view asset_name, std::size_t limit,
                                         const std::optional<std::string>& target_dir, bool changed_only,
                                         const std::optional<std::string>& vesk_dir, rt::Runtime* runtime,
                                         const rt::InterruptCheck& interrupted) {
  const auto text_error = [](const InspectError& e) { return TextError{e.display()}; };
  const storage::StatePaths paths{vesk_dir ? std::filesystem::path(*vesk_dir) : resolve_vesk_dir(".")};
  const InspectionStore store(paths.inspections());
  VESK_TRY(auto records, changed_only ? store.list_changed(asset_name, limit) : store.list(asset_name, limit),
           text_error);
  // Without both a target directory and a runtime, the records are returned exactly as listed.
  if (target_dir && runtime != nullptr) {
    const Duration default_timeout = resolve_default_timeout();
    // The coroutine copies the store into its frame but holds the records by reference, so the
    // jobs it fills in reach the JSON below.
    auto done = runtime->block_on(
        [](InspectionStore store, std::vector<SyncInspection>& records, std::filesystem::path target_dir,
           std::string asset_name, Duration default_timeout) -> boost::asio::awaitable<bool> {
          co_await backfill_jobs(store, records, std::move(target_dir), std::move(asset_name), default_timeout);
          co_return true;
        }(store, records, std::filesystem::path(*target_dir), std::string(asset_name), default_timeout),
        interrupted);
    // An interrupted back-fill fails the call rather than returning a partly filled list.
    if (!done) return std::unexpected(TextError{"interrupted"});
  }
  return inspections_to_json(records, JsonLayout::Compact);
}

}  // namespace vesk::runtime::inspect::entry
