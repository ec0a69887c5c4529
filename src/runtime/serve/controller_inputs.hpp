// What each controller is given: its assets, the edges around them, and the
// permits of their connections.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/compile/graph.hpp"
#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/serve/event_log.hpp"
#include "runtime/serve/state.hpp"
#include "support/async.hpp"
#include "support/shared_path.hpp"

namespace vesk::runtime::serve {

// What one controller runs.
struct ControllerInput {
  std::vector<AssetEntry> assets;          // byte order of their names
  std::vector<compile::GraphEdge> edges;   // every edge that touches one of the group's nodes
  std::optional<SharedPath> cache_dir;  // the evaluation cache; serve fills it in
};

// One controller input per connected group with at least one asset that has
// a compiled text, in the order of the groups.
std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::map<std::string, std::string>& compiled_texts,
                                                     const EventLog& log = {});
// The same from a compilation's output held in memory, for the assets in
// `assets` (by name): each entry what its written file would read back as.
std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::map<std::string, const compile::ResolvedAsset*>& assets,
                                                     const EventLog& log = {});
// None for a name without a text, and (with WARN "skipping asset") for a
// text that is no compiled asset.
std::optional<AssetEntry> parse_asset_entry(const std::string& name,
                                            const std::map<std::string, std::string>& compiled_texts,
                                            const EventLog& log = {});

// Per asset, the permits of its connection: 1 for DuckDB, the connection's
// own limit for dbt (found by connecting it), none for the warehouses (nor
// for an entry without its parsed asset). The first limit found for a
// connection name counts. Blocking (dbt connects).
std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> build_connection_semaphores(
    const std::vector<AssetEntry>& assets, const Duration& default_timeout,
    const boost::asio::any_io_executor& executor);

// Whether every entry is parsed and none has a dbt connection: then
// `build_connection_semaphores` connects nothing and nothing is left to
// parse, so a controller starts without a hop to the blocking pool.
bool ready_to_start(const std::vector<AssetEntry>& assets);

}  // namespace vesk::runtime::serve
