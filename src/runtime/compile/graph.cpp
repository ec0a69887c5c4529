/*
 * Builds the asset dependency graph, sorts it into a stable byte order, checks it for cycles and
 * converts it to and from JSON text. GraphBuilder collects one node per asset and one edge from
 * each upstream to that asset, and finish sorts both lists. collect_cycle_errors runs Kahn's
 * algorithm over the finished graph and names every node that is left with unprocessed incoming
 * edges. The JSON functions delegate to the record helpers.
 */
#include "runtime/compile/graph.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "support/json_tree.hpp"

namespace vesk::runtime::compile {

std::string CycleError::display() const { return fmt::format("dependency cycle detected involving '{}'", node); }

// Edges point from upstream to dependent. Upstream names are not checked here, so an edge may name
// a node that is never added.
void GraphBuilder::add_asset(std::string_view name, const Labels& labels, std::span<const std::string> upstreams) {
  graph_.nodes.push_back(GraphNode{std::string(name), "Asset", labels});
  for (const auto& upstream : upstreams) graph_.edges.push_back(GraphEdge{upstream, std::string(name)});
}

namespace {

// A stable sort by `less`: ties keep the order in which they were added.
template <class T, class Less>
void stable_order(std::vector<T>& items, Less less) {
  // Sorts indices rather than items and breaks ties by index, which makes std::ranges::sort
  // stable; the items are then moved once into their new order.
  std::vector<std::uint32_t> order(items.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    if (less(items[a], items[b])) return true;
    if (less(items[b], items[a])) return false;
    return a < b;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

DependencyGraph GraphBuilder::finish() && {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: the byte order the stored graph promises.
  stable_order(graph_.nodes, [](const GraphNode& a, const GraphNode& b) { return a.name < b.name; });
  // Edges are ordered by source name and then by target name.
  stable_order(graph_.edges, [](const GraphEdge& a, const GraphEdge& b) {
    if (const int c = a.from.compare(b.from); c != 0) return c < 0;
    return a.to < b.to;
  });
  return std::move(graph_);
}

std::vector<CycleError> collect_cycle_errors(const DependencyGraph& graph) {
  // A name added twice keeps its first index, so duplicate nodes collapse into one.
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(graph.nodes.size());
  std::vector<std::string_view> names;
  names.reserve(graph.nodes.size());
  for (const auto& node : graph.nodes)
    if (index.try_emplace(node.name, static_cast<std::uint32_t>(names.size())).second) names.push_back(node.name);

  // Downstream neighbours as one list per node (counting sort by source, so
  // each list keeps edge order).
  const std::size_t n = names.size();
  std::vector<std::uint32_t> in_degree(n, 0);
  std::vector<std::uint32_t> offsets(n + 1, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
  kept.reserve(graph.edges.size());
  for (const auto& edge : graph.edges) {
    const auto from = index.find(edge.from);
    const auto to = index.find(edge.to);
    if (from == index.end() || to == index.end()) continue;  // not both nodes: no part in a cycle
    kept.emplace_back(from->second, to->second);
    // Counts are stored one slot to the right so that the prefix sum below makes offsets[i] to
    // offsets[i+1] node i's neighbour range. For example, edges a->b, a->c and b->c (a=0, b=1,
    // c=2) give counts [0,2,1,0] and offsets [0,2,3,3].
    ++offsets[from->second + 1];
    ++in_degree[to->second];
  }
  for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::uint32_t> neighbours(kept.size());
  {
    // fill holds one write cursor per node, starting at that node's offset and advancing as each
    // neighbour is placed.
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (const auto& [from, to] : kept) neighbours[fill[from]++] = to;
  }

  // Kahn's algorithm: start from the nodes with no incoming edges, and for each one taken, lower
  // its neighbours' in-degrees, queuing a neighbour once its in-degree reaches zero.
  std::deque<std::uint32_t> queue;
  for (std::uint32_t i = 0; i < n; ++i)
    if (in_degree[i] == 0) queue.push_back(i);
  while (!queue.empty()) {
    const std::uint32_t current = queue.front();
    queue.pop_front();
    for (std::uint32_t e = offsets[current]; e < offsets[current + 1]; ++e)
      if (--in_degree[neighbours[e]] == 0) queue.push_back(neighbours[e]);
  }

  // Any node that never reached zero lies on a cycle or downstream of one, so downstream nodes are
  // reported too: a->b, b->a and b->c report a, b and c.
  std::vector<std::string_view> stuck;
  for (std::uint32_t i = 0; i < n; ++i)
    if (in_degree[i] > 0) stuck.push_back(names[i]);
  // Sorted by name so the errors come out in a fixed order, whatever the graph's layout.
  std::ranges::sort(stuck);
  std::vector<CycleError> errors;
  errors.reserve(stuck.size());
  for (const auto name : stuck) errors.push_back(CycleError{std::string(name)});
  return errors;
}

// Written in pretty layout; read_graph_json reads the same record shape back.
std::string graph_json_text(const DependencyGraph& graph) { return to_json_text(graph, JsonLayout::Pretty); }

ReadResult<DependencyGraph> read_graph_json(std::string_view text) { return read_json_record<DependencyGraph>(text); }

}  // namespace vesk::runtime::compile
