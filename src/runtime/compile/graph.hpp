// The dependency graph of the compiled assets: one node per resolved asset,
// one edge per entry of each asset's upstreams, pointing from the upstream
// asset to the asset that lists it (the way data flows). Built at the end of
// resolution, checked for cycles there, stored as `graph.json` in the target
// directory and read back by the selector and by serve.
//
// Names compare byte by byte as unsigned values (std::string's own order), a
// name that is a prefix of another sorting first.
#pragma once

#include <concepts>
#include <map>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/record.hpp"

namespace vesk::runtime::compile {

using Labels = std::map<std::string, std::string>;  // ascending key order

struct GraphNode {
  std::string name;
  std::string kind = "Asset";
  Labels labels;
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct GraphEdge {
  std::string from;  // the upstream asset
  std::string to;    // the asset that lists `from` among its upstreams
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct DependencyGraph {
  std::vector<GraphNode> nodes;  // by name
  std::vector<GraphEdge> edges;  // by from, then to
  friend bool operator==(const DependencyGraph&, const DependencyGraph&) = default;
};

// The graph's failure of the cycle check: a node on a cycle, or downstream
// of one. Compilation reports it as its cycle error, with this text.
struct CycleError {
  std::string node;
  std::string display() const;  // "dependency cycle detected involving '{}'"
  friend bool operator==(const CycleError&, const CycleError&) = default;
};

// Collects nodes and edges in the order given, then sorts them (stable)
// into the graph's order.
class GraphBuilder {
 public:
  // One node with the kind "Asset" and a copy of the labels, then one edge
  // from each upstream name, in order, to `name`. Upstream names are not
  // checked against the assets added.
  void add_asset(std::string_view name, const Labels& labels, std::span<const std::string> upstreams);
  DependencyGraph finish() &&;

 private:
  DependencyGraph graph_;
};

// Anything shaped like a resolved asset: metadata with name and labels, and
// a spec with its upstreams.
template <class A>
concept GraphAsset = requires(const A& a) {
  { a.metadata.name } -> std::convertible_to<std::string_view>;
  { a.metadata.labels } -> std::convertible_to<const Labels&>;
  { std::span<const std::string>(a.spec.upstreams) };
};

// The graph of the resolved assets, given in resolution order. Never fails.
template <std::ranges::input_range R>
  requires GraphAsset<std::ranges::range_value_t<R>>
DependencyGraph build_graph(const R& assets) {
  GraphBuilder builder;
  for (const auto& asset : assets)
    builder.add_asset(asset.metadata.name, asset.metadata.labels, std::span<const std::string>(asset.spec.upstreams));
  return std::move(builder).finish();
}

// Kahn's in-degree method: every node that never reaches in-degree 0 (the
// nodes on a cycle and those downstream of one), one error per name in
// ascending byte order; empty when the graph is acyclic. An edge whose ends
// are not both nodes (an upstream that failed to resolve) takes no part, so
// it is never taken for a cycle. An asset listing itself is a cycle.
std::vector<CycleError> collect_cycle_errors(const DependencyGraph& graph);

// `graph.json`: pretty-printed with two-space indentation, no final line
// break; nodes as name, kind, labels (left out when empty), edges as from, to.
std::string graph_json_text(const DependencyGraph& graph);

// The strict reader's error for a missing key, a value of the wrong kind or
// text that is not JSON; keys the records do not name are ignored.
ReadResult<DependencyGraph> read_graph_json(std::string_view text);

}  // namespace vesk::runtime::compile

template <>
constexpr auto vesk::record_fields<vesk::runtime::compile::GraphNode>() {
  using T = vesk::runtime::compile::GraphNode;
  return fields("struct GraphNode", required("name", &T::name), required("kind", &T::kind),
                with_default("labels", &T::labels).omit_empty());
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::compile::GraphEdge>() {
  using T = vesk::runtime::compile::GraphEdge;
  return fields("struct GraphEdge", required("from", &T::from), required("to", &T::to));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::compile::DependencyGraph>() {
  using T = vesk::runtime::compile::DependencyGraph;
  return fields("struct DependencyGraph", required("nodes", &T::nodes), required("edges", &T::edges));
}
