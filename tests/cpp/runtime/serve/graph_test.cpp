/*
 * Checks how `connected_components` groups Asset nodes and how `build_edge_maps` indexes edges. A
 * parameterised table pins exact outputs for edge cases: missing endpoints, non-Asset links,
 * duplicate names and byte ordering. A seeded random test then checks, over many generated graphs,
 * that the components partition the Asset entries. It also checks that they come out sorted and
 * that no Asset–Asset edge spans two of them.
 */
#include "runtime/serve/graph.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

namespace vesk::runtime::serve {
namespace {

using compile::DependencyGraph;
using compile::GraphEdge;
using compile::GraphNode;

// Builds a node whose kind defaults to "Asset"; the third field is left empty.
GraphNode node(std::string name, std::string kind = "Asset") { return GraphNode{std::move(name), std::move(kind), {}}; }

// One table row: `name` becomes the gtest case name, so it must contain only letters, digits and
// underscores.
struct ComponentCase {
  std::string name;
  DependencyGraph graph;
  std::vector<Component> components;
};
class Components : public ::testing::TestWithParam<ComponentCase> {};

// Equality is on the whole vector, so both the order inside a component and the order of the
// components are under test.
TEST_P(Components, GroupLinkedAssetsSortedByName) {
  EXPECT_EQ(connected_components(GetParam().graph), GetParam().components);
}

// In byte order "B" sorts before "a", so {"B","b"} is listed ahead of {"a"}. Edges through a name
// with no node do not join its neighbours, while a Sync node between two assets does.
INSTANTIATE_TEST_SUITE_P(
    Table, Components,
    ::testing::Values(
        ComponentCase{"no_edges", {{node("c"), node("a"), node("b")}, {}}, {{"a"}, {"b"}, {"c"}}},
        ComponentCase{"two_into_one", {{node("c"), node("a"), node("b")}, {{"a", "b"}, {"c", "b"}}}, {{"a", "b", "c"}}},
        ComponentCase{"edge_to_no_node", {{node("a"), node("b")}, {{"a", "x"}, {"x", "b"}}}, {{"a"}, {"b"}}},
        ComponentCase{"other_kind_links_but_is_left_out",
                      {{node("a"), node("s", "Sync"), node("b")}, {{"a", "s"}, {"s", "b"}}},
                      {{"a", "b"}}},
        ComponentCase{"groups_by_first_name",
                      {{node("d"), node("e"), node("b"), node("a")}, {{"b", "d"}, {"e", "a"}}},
                      {{"a", "e"}, {"b", "d"}}},
        ComponentCase{"byte_order", {{node("b"), node("B"), node("a")}, {{"b", "B"}}}, {{"B", "b"}, {"a"}}},
        // The later node of a name counts: its kind, and its place in the forest.
        ComponentCase{"duplicate_name_later_wins",
                      {{node("a"), node("x"), node("b"), node("x", "Connection")}, {{"a", "x"}, {"x", "b"}}},
                      {{"a", "b"}, {"x"}}},
        ComponentCase{"only_other_kinds", {{node("s", "Sync")}, {}}, {}}),
    [](const auto& info) { return info.param.name; });

// `downstream` is keyed by `from` and `upstream` by `to`, each list in edge order; the repeated
// a→b edge appears twice on both sides.
TEST(EdgeMaps, ListBothDirectionsInEdgeOrderDuplicatesKept) {
  const auto maps = build_edge_maps({{"a", "b"}, {"a", "c"}, {"a", "b"}});
  EXPECT_EQ(maps.downstream, (std::map<std::string, std::vector<std::string>>{{"a", {"b", "c", "b"}}}));
  EXPECT_EQ(maps.upstream,
            (std::map<std::string, std::vector<std::string>>{{"b", {"a", "a"}}, {"c", {"a"}}}));
  EXPECT_TRUE(build_edge_maps({}).downstream.empty());
}

// Random graphs: the components partition the Asset nodes, no Asset–Asset
// edge crosses two components, and two assets joined by a path share one.
TEST(ComponentsProperty, PartitionTheAssetsAndNoEdgeCrosses) {
  // Setting VESK_PROPERTY_SEED (parsed base 10) replays the exact run named in a failure message.
  std::uint64_t seed = 20261212;
  if (const char* env = std::getenv("VESK_PROPERTY_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    DependencyGraph g;
    // Between 1 and 12 nodes, named from 14 letters so duplicate names are common; roughly one
    // node in five is Sync.
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      g.nodes.push_back(node(std::string(1, static_cast<char>('a' + rng() % 14)), rng() % 5 == 0 ? "Sync" : "Asset"));
    }
    const int m = static_cast<int>(rng() % 14);
    for (int i = 0; i < m; ++i) {
      // Endpoints use 15 letters, so "o" never names a node and dangling edges are always
      // possible.
      g.edges.push_back({std::string(1, static_cast<char>('a' + rng() % 15)),
                         std::string(1, static_cast<char>('a' + rng() % 15))});
    }
    // Every Asset node is placed exactly once (two Asset nodes of one name
    // are two entries).
    std::multiset<std::string> assets, placed;
    // Used only to detect duplicate names, which disable the edge check below.
    std::set<std::string> names;
    for (const auto& nd : g.nodes) {
      names.insert(nd.name);
      if (nd.kind == "Asset") assets.insert(nd.name);
    }
    const auto comps = connected_components(g);
    // Maps each name to its component index; `emplace` keeps the first index if a name repeats.
    std::map<std::string, std::size_t> where;
    for (std::size_t i = 0; i < comps.size(); ++i) {
      ASSERT_FALSE(comps[i].empty());
      ASSERT_TRUE(std::is_sorted(comps[i].begin(), comps[i].end()));
      // Components are ordered by their smallest name, which is `front()` because each is sorted.
      if (i > 0) ASSERT_LE(comps[i - 1].front(), comps[i].front());
      for (const auto& name : comps[i]) {
        placed.insert(name);
        where.emplace(name, i);
      }
    }
    ASSERT_EQ(placed, assets) << "seed " << seed << " round " << round;
    if (names.size() != g.nodes.size()) continue;  // with duplicate names an edge joins the later node only
    for (const auto& e : g.edges) {
      // Only edges whose two ends were both placed (that is, Asset–Asset edges) are checked; edges
      // touching Sync or absent names are skipped.
      if (!where.contains(e.from) || !where.contains(e.to)) continue;
      ASSERT_EQ(where.at(e.from), where.at(e.to)) << "seed " << seed << " round " << round;
    }
  }
}

}  // namespace
}  // namespace vesk::runtime::serve
