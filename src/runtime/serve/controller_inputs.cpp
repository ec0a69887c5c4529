// What each controller is given: its assets, the edges around them, and the
// permits of their connections.
#include <algorithm>
#include <expected>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "runtime/serve/graph.hpp"
#include "support/async.hpp"
#include "support/parallel.hpp"
#include "support/shared_list.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;
using vesk::log::Level;

namespace {

// The entry of `name`, or why its text is no compiled asset; none without a
// text. Logs nothing, so that many can be parsed side by side.
using ParsedEntry = std::optional<std::expected<AssetEntry, std::string>>;

// The onDrift lists of a run's assets, one store for each list of equal
// entries: the assets of a project mostly name a few conditions and syncs,
// and each list (its conditions and sync expanded) is about a kilobyte.
// Lists are told apart first by the names they refer to.
using OnDriftSharing = ListSharing<compile::ResolvedOnDriftEntry, std::vector<std::string>>;

std::vector<std::string> references_of(const SharedList<compile::ResolvedOnDriftEntry>& on_drift) {
  std::vector<std::string> names;
  names.reserve(2 * on_drift.size());
  for (const auto& entry : on_drift) {
    names.push_back(entry.conditions_ref);
    names.push_back(entry.sync_ref_name);
  }
  return names;
}

// The entry of a compiled asset, its onDrift list shared with equal ones.
AssetEntry entry_of(const std::string& name, compile::CompiledAsset asset, OnDriftSharing* sharing) {
  if (sharing) {
    auto& on_drift = asset.spec.on_drift;
    auto references = references_of(on_drift);
    on_drift = sharing->share(std::move(on_drift), std::move(references));
  }
  std::optional<Duration> interval;
  for (const auto& entry : asset.spec.on_drift)
    for (const auto& condition : entry.conditions)
      if (auto own = condition.interval(); own && (!interval || own->value() < interval->value())) interval = own;
  const bool auto_sync = asset.spec.auto_sync;
  const bool has_on_drift = !asset.spec.on_drift.empty();
  // The parsed asset stands for the text from now on.
  return AssetEntry{name, std::string(), std::move(interval), auto_sync, has_on_drift,
                    std::make_shared<const compile::CompiledAsset>(std::move(asset))};
}

ParsedEntry parse_entry(const std::string& name, const std::map<std::string, std::string>& compiled_texts,
                        OnDriftSharing* sharing = nullptr) {
  const auto text = compiled_texts.find(name);
  if (text == compiled_texts.end()) return std::nullopt;
  auto asset = compile::read_compiled_asset(text->second);
  if (!asset) return std::unexpected(asset.error().display());
  return entry_of(name, std::move(*asset), sharing);
}

std::optional<AssetEntry> logged(const std::string& name, ParsedEntry parsed, const EventLog& log) {
  if (!parsed) return std::nullopt;
  if (!*parsed) {
    log.emit(Level::Warn, kControllerTarget, "skipping asset", {{"asset", name}, {"error", parsed->error()}});
    return std::nullopt;
  }
  return std::move(**parsed);
}

}  // namespace

std::optional<AssetEntry> parse_asset_entry(const std::string& name,
                                            const std::map<std::string, std::string>& compiled_texts,
                                            const EventLog& log) {
  return logged(name, parse_entry(name, compiled_texts), log);
}

namespace {

// The inputs of the graph's groups, `entry(name, sharing)` making each
// node's entry.
template <class MakeEntry>
std::vector<ControllerInput> inputs_of_groups(const compile::DependencyGraph& graph, const MakeEntry& entry,
                                              const EventLog& log) {
  const std::vector<Component> components = connected_components(graph);
  // Every name of every group, in order, with its group.
  std::vector<std::pair<std::size_t, const std::string*>> names;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t g = 0; g < components.size(); ++g)
    for (const std::string& name : components[g]) {
      names.emplace_back(g, &name);
      group_of.emplace(name, g);
    }
  // With thousands of assets, making their entries is most of the start: on
  // a pool thread they are made side by side, and warned about in order.
  std::vector<ParsedEntry> parsed(names.size());
  OnDriftSharing sharing;
  rt::parallel_for(rt::current_blocking_pool(), names.size(),
                   [&](std::size_t i) { parsed[i] = entry(*names[i].second, &sharing); });

  // Each group's lists are made to their size at once: a group of
  // thousands keeps them for the whole run, and grown by doubling they
  // would hold up to twice the room they use.
  std::vector<ControllerInput> by_group(components.size());
  // The groups an edge goes to: those of its ends (one, or none for an edge
  // between nodes that are no assets).
  const auto for_groups_of = [&](const compile::GraphEdge& edge, const auto& take) {
    const auto from = group_of.find(edge.from);
    const auto to = group_of.find(edge.to);
    if (from != group_of.end()) take(from->second);
    if (to != group_of.end() && (from == group_of.end() || to->second != from->second)) take(to->second);
  };
  std::vector<std::size_t> edges_of(components.size(), 0);
  for (const auto& edge : graph.edges) for_groups_of(edge, [&](std::size_t g) { ++edges_of[g]; });
  for (std::size_t g = 0; g < components.size(); ++g) {
    by_group[g].assets.reserve(components[g].size());
    by_group[g].edges.reserve(edges_of[g]);
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (auto entry = logged(*names[i].second, std::move(parsed[i]), log))
      by_group[names[i].first].assets.push_back(std::move(*entry));
  // In the graph's order.
  for (const auto& edge : graph.edges) for_groups_of(edge, [&](std::size_t g) { by_group[g].edges.push_back(edge); });
  std::vector<ControllerInput> inputs;
  for (auto& input : by_group)
    if (!input.assets.empty()) inputs.push_back(std::move(input));
  return inputs;
}

}  // namespace

std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::map<std::string, std::string>& compiled_texts,
                                                     const EventLog& log) {
  return inputs_of_groups(
      graph, [&](const std::string& name, OnDriftSharing* sharing) { return parse_entry(name, compiled_texts, sharing); },
      log);
}

std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::map<std::string, const compile::ResolvedAsset*>& assets,
                                                     const EventLog& log) {
  return inputs_of_groups(
      graph,
      [&](const std::string& name, OnDriftSharing* sharing) -> ParsedEntry {
        const auto asset = assets.find(name);
        if (asset == assets.end()) return std::nullopt;
        return entry_of(name, compile::compiled_asset_of(*asset->second), sharing);
      },
      log);
}

bool ready_to_start(const std::vector<AssetEntry>& assets) {
  return std::ranges::all_of(assets, [](const AssetEntry& entry) {
    return entry.parsed &&
           !(entry.parsed->connection && std::holds_alternative<kind::ResolvedConnection::Dbt>(*entry.parsed->connection));
  });
}

std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> build_connection_semaphores(
    const std::vector<AssetEntry>& assets, const Duration& default_timeout, const asio::any_io_executor& executor) {
  // By connection name: its permits, or null when it has no limit.
  std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> by_connection;
  std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> by_asset;
  for (const AssetEntry& entry : assets) {
    const std::string& name = entry.name;
    const std::shared_ptr<const compile::CompiledAsset>& asset = entry.parsed;
    if (!asset || !asset->connection) continue;
    const kind::ResolvedConnection& connection = *asset->connection;
    auto known = by_connection.find(connection.name());
    if (known == by_connection.end()) {
      std::optional<std::size_t> limit;
      if (std::holds_alternative<kind::ResolvedConnection::DuckDb>(connection)) {
        limit = 1;
      } else if (std::holds_alternative<kind::ResolvedConnection::Dbt>(connection)) {
        rt::assert_not_io_thread("build_connection_semaphores");
        if (auto opened = kind::connection::connect(connection, default_timeout.value())) limit = (*opened)->max_concurrency();
      }
      known = by_connection
                  .emplace(connection.name(), limit ? std::make_shared<rt::AsyncSemaphore>(executor, *limit) : nullptr)
                  .first;
    }
    if (known->second) by_asset.emplace(name, known->second);
  }
  return by_asset;
}

}  // namespace vesk::runtime::serve
