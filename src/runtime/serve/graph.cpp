/*
 * Groups a dependency graph's Asset nodes by joining node indices in a union-find along the edges,
 * then sorts the groups; separately, indexes edges into downstream and upstream name lists.
 */
#include "runtime/serve/graph.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace vesk::runtime::serve {

namespace {

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    // Each visited node is repointed to its grandparent, so later finds walk shorter chains.
    parent[x] = parent[parent[x]];  // path halving
    x = parent[x];
  }
  return x;
}

}  // namespace

std::vector<Component> connected_components(const compile::DependencyGraph& graph) {
  const auto& nodes = graph.nodes;
  std::map<std::string, std::size_t> index;
  // A later duplicate name overwrites the earlier index, so the earlier node never gets edges.
  for (std::size_t i = 0; i < nodes.size(); ++i) index.insert_or_assign(nodes[i].name, i);

  std::vector<std::size_t> parent(nodes.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (const auto& edge : graph.edges) {
    const auto from = index.find(edge.from);
    const auto to = index.find(edge.to);
    if (from == index.end() || to == index.end()) continue;
    const std::size_t root_from = find_root(parent, from->second);
    const std::size_t root_to = find_root(parent, to->second);
    // Joining under root_from keeps every node's root inside the same tree.
    if (root_from != root_to) parent[root_to] = root_from;
  }

  std::map<std::size_t, Component> groups;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Other kinds were still joined above, so two assets linked only through one share a root.
    if (nodes[i].kind != "Asset") continue;
    groups[find_root(parent, i)].push_back(nodes[i].name);
  }
  std::vector<Component> out;
  out.reserve(groups.size());
  for (auto& [root, names] : groups) {
    std::stable_sort(names.begin(), names.end());
    out.push_back(std::move(names));
  }
  // The map is keyed by root index, not name, so the components are re-sorted by their first,
  // smallest name.
  std::stable_sort(out.begin(), out.end(), [](const Component& a, const Component& b) { return a.front() < b.front(); });
  return out;
}

EdgeMaps build_edge_maps(const std::vector<compile::GraphEdge>& edges) {
  EdgeMaps maps;
  for (const auto& edge : edges) {
    maps.downstream[edge.from].push_back(edge.to);
    maps.upstream[edge.to].push_back(edge.from);
  }
  return maps;
}

}  // namespace vesk::runtime::serve
