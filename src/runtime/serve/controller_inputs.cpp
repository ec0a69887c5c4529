// What each controller is given: its assets, the edges around them, and the
// permits of their connections.
#include <set>
#include <string_view>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/kind/connection/connect.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/serve/graph.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;
using vesk::log::Level;

std::optional<AssetEntry> parse_asset_entry(const std::string& name,
                                            const std::map<std::string, std::string>& compiled_texts,
                                            const EventLog& log) {
  const auto text = compiled_texts.find(name);
  if (text == compiled_texts.end()) return std::nullopt;
  auto asset = compile::read_compiled_asset(text->second);
  if (!asset) {
    log.emit(Level::Warn, kControllerTarget, "skipping asset", {{"asset", name}, {"error", asset.error().display()}});
    return std::nullopt;
  }
  std::optional<Duration> interval;
  for (const auto& entry : asset->spec.on_drift)
    for (const auto& condition : entry.conditions)
      if (auto own = condition.interval(); own && (!interval || own->value() < interval->value())) interval = own;
  const bool auto_sync = asset->spec.auto_sync;
  const bool has_on_drift = !asset->spec.on_drift.empty();
  return AssetEntry{name, text->second, std::move(interval), auto_sync, has_on_drift,
                    std::make_shared<const compile::CompiledAsset>(std::move(*asset))};
}

std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::map<std::string, std::string>& compiled_texts,
                                                     const EventLog& log) {
  std::vector<ControllerInput> inputs;
  for (const Component& component : connected_components(graph)) {
    ControllerInput input;
    for (const std::string& name : component)
      if (auto entry = parse_asset_entry(name, compiled_texts, log)) input.assets.push_back(std::move(*entry));
    if (input.assets.empty()) continue;
    const std::set<std::string_view> members(component.begin(), component.end());
    for (const auto& edge : graph.edges)
      if (members.contains(edge.from) || members.contains(edge.to)) input.edges.push_back(edge);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> build_connection_semaphores(
    const std::vector<AssetEntry>& assets, const Duration& default_timeout, const asio::any_io_executor& executor) {
  rt::assert_not_io_thread("build_connection_semaphores");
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
