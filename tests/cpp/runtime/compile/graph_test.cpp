/*
 * Tests the dependency graph built from resolved assets. build_graph turns each asset's name,
 * labels and upstream list into name-sorted nodes and edges that run from upstream to dependent.
 * collect_cycle_errors reports the nodes that cannot be ordered. graph_json_text and
 * read_graph_json write that graph as fixed-format JSON and read it back. The helpers build Asset
 * values shaped like resolution's output and reduce nodes or cycle reports to lists of names, so
 * one ElementsAre can check both content and order. Two parameterised suites cover cycle shapes
 * and malformed JSON, and each case is printed by its title.
 */
#include "runtime/compile/graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kind/asset.hpp"
#include "runtime/kind/metadata.hpp"

namespace vesk::runtime::compile {

// Declared in the graph's own namespace so googletest finds it by argument-dependent lookup;
// failing edge comparisons then print as "from->to" instead of raw bytes.
static void PrintTo(const GraphEdge& e, std::ostream* os) { *os << e.from << "->" << e.to; }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The shape resolution hands to build_graph: metadata and spec.
struct Asset {
  // asset() below fills only the name and labels of metadata and the upstreams of spec; every
  // other field keeps its default value.
  kind::Metadata metadata;
  kind::AssetSpec spec;
};

Asset asset(std::string name, std::vector<std::string> upstreams = {}, Labels labels = {}) {
  Asset a;
  a.metadata.name = std::move(name);
  a.metadata.labels = std::move(labels);
  a.spec.upstreams = std::move(upstreams);
  return a;
}

// Builds a node with kind "Asset" and no labels, for hand-made graphs that do not go through
// build_graph.
GraphNode node(std::string name) { return GraphNode{std::move(name), "Asset", {}}; }

// Keeps the graph's node order, so a test compares the sort as well as the set of names.
std::vector<std::string> node_names(const DependencyGraph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.nodes) out.push_back(n.name);
  return out;
}

// Keeps the order in which collect_cycle_errors returns its errors, which the cycle cases expect
// to be byte order.
std::vector<std::string> cycle_names(const DependencyGraph& g) {
  std::vector<std::string> out;
  for (const auto& e : collect_cycle_errors(g)) out.push_back(e.node);
  return out;
}

// ---------------------------------------------------------------------------
// build_graph

TEST(GraphBuild, NoAssetsGiveEmptyListsAndNoCycle) {
  // With no assets the JSON still holds both keys as empty arrays, indented by two blanks, with no
  // trailing newline.
  const auto g = build_graph(std::vector<Asset>{});
  EXPECT_TRUE(g.nodes.empty());
  EXPECT_TRUE(g.edges.empty());
  EXPECT_TRUE(collect_cycle_errors(g).empty());
  EXPECT_EQ(graph_json_text(g), "{\n  \"nodes\": [],\n  \"edges\": []\n}");
}

TEST(GraphBuild, SortsNodesByNameAndEdgesByFromThenTo) {
  // Given b, a, c; c lists y then x (neither an asset: build_graph does not check).
  const auto g = build_graph(std::vector<Asset>{asset("b", {"a"}), asset("a"), asset("c", {"y", "x"})});
  EXPECT_THAT(node_names(g), ElementsAre("a", "b", "c"));
  // Each upstream u of asset d becomes the edge u->d. Sorting by from puts x->c before y->c even
  // though c listed y first, and an upstream that is no asset still gets its edge.
  EXPECT_THAT(g.edges, ElementsAre(GraphEdge{"a", "b"}, GraphEdge{"x", "c"}, GraphEdge{"y", "c"}));
  // Every node that build_graph makes has kind "Asset".
  for (const auto& n : g.nodes) EXPECT_EQ(n.kind, "Asset");
}

TEST(GraphBuild, RepeatedUpstreamGivesTwoEqualEdges) {
  // Upstreams are not deduplicated, so two equal entries give two equal edges.
  const auto g = build_graph(std::vector<Asset>{asset("a"), asset("b", {"a", "a"})});
  EXPECT_THAT(g.edges, ElementsAre(GraphEdge{"a", "b"}, GraphEdge{"a", "b"}));
  EXPECT_TRUE(collect_cycle_errors(g).empty()) << "both edges count down the in-degree of b";
}

TEST(GraphBuild, OrdersNamesByUnsignedBytesPrefixFirst) {
  // "\xc3\xa9" (e acute) is above every ASCII byte; as signed chars it would sort first.
  const auto g = build_graph(std::vector<Asset>{asset("\xc3\xa9"), asset("ab"), asset("a-b"), asset("a"), asset("Z"),
                                                asset("z", {"\xc3\xa9", "a", "ab"})});
  // Traced by unsigned bytes: "Z" (0x5A) < "a" (0x61) < "a-b" < "ab", because '-' (0x2D) is below
  // 'b' and a prefix sorts first. Next comes "z" (0x7A), and last the name whose first byte is
  // 0xC3.
  EXPECT_THAT(node_names(g), ElementsAre("Z", "a", "a-b", "ab", "z", "\xc3\xa9"));
  // The edges into z use the same byte order on from, which leaves the non-ASCII upstream last.
  EXPECT_THAT(g.edges, ElementsAre(GraphEdge{"a", "z"}, GraphEdge{"ab", "z"}, GraphEdge{"\xc3\xa9", "z"}));
}

TEST(GraphBuild, EdgesWithEqualFromSortByTo) {
  const auto g = build_graph(std::vector<Asset>{asset("m", {"u"}), asset("b", {"u"}), asset("k", {"u"}), asset("u")});
  // All three edges share from "u", so to decides the order: b, k, m, although the assets came in
  // the order m, b, k.
  EXPECT_THAT(g.edges, ElementsAre(GraphEdge{"u", "b"}, GraphEdge{"u", "k"}, GraphEdge{"u", "m"}));
}

TEST(GraphBuild, CopiesLabels) {
  const auto g = build_graph(std::vector<Asset>{asset("a", {}, {{"tier", "gold"}, {"team", "core"}}), asset("b")});
  // Node a sits at index 0 only because nodes are sorted by name. The labels were given as tier
  // then team and are expected back as team then tier, and b gets an empty set.
  EXPECT_EQ(g.nodes[0].labels, (Labels{{"team", "core"}, {"tier", "gold"}}));
  EXPECT_TRUE(g.nodes[1].labels.empty());
}

// ---------------------------------------------------------------------------
// collect_cycle_errors

struct CycleCase {
  // The title is only for printing, the graph is built before the test runs, and reported lists
  // the expected stuck names in byte order.
  std::string_view title;
  DependencyGraph graph;
  std::vector<std::string> reported;
};

// Printing only the title keeps the parameter line of a failing case short, instead of dumping the
// whole graph.
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.title; }

// Takes the vector by value so that each braced list of Asset in the case table converts without
// naming its type.
DependencyGraph built(std::vector<Asset> assets) { return build_graph(assets); }

class GraphCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(GraphCycles, ReportsStuckNodesInByteOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(cycle_names(c.graph), c.reported);
}

// In "mutual pair with neighbours", u has no upstream and is free, while a and b wait on each
// other and c waits on b, so a, b and c are reported: nodes below a cycle count, nodes above it do
// not. Edges through "ghost" or "failed", which are not nodes, hold nothing back, and a duplicated
// node "a" does not block b.
INSTANTIATE_TEST_SUITE_P(
    Graph, GraphCycles,
    ::testing::Values(
        CycleCase{"chain", built({asset("a"), asset("b", {"a"}), asset("c", {"b"})}), {}},
        CycleCase{"diamond", built({asset("a"), asset("b", {"a"}), asset("c", {"a"}), asset("d", {"b", "c"})}), {}},
        CycleCase{"self-loop", built({asset("a", {"a"}), asset("b")}), {"a"}},
        CycleCase{"self-loop listed twice", built({asset("a", {"a", "a"})}), {"a"}},
        CycleCase{"repeated upstream on a cycle", built({asset("a", {"b", "b"}), asset("b", {"a"})}), {"a", "b"}},
        // b and a list each other; c is downstream of them (reported), u upstream (not).
        CycleCase{"mutual pair with neighbours",
                  built({asset("c", {"b"}), asset("b", {"a"}), asset("u"), asset("a", {"b", "u"})}),
                  {"a", "b", "c"}},
        CycleCase{"two separate cycles", built({asset("q", {"p"}), asset("p", {"q"}), asset("y", {"x"}), asset("x", {"y"})}),
                  {"p", "q", "x", "y"}},
        CycleCase{"byte order of the report",
                  built({asset("\xc3\xa9", {"z"}), asset("z", {"\xc3\xa9"}), asset("Z", {"z"})}),
                  {"Z", "z", "\xc3\xa9"}},
        // An asset that failed to resolve is no node but still an upstream name.
        CycleCase{"edge from a name that is no node", built({asset("b", {"failed"}), asset("c", {"b"})}), {}},
        CycleCase{"edge to a name that is no node (hand-edited)",
                  DependencyGraph{{node("a")}, {GraphEdge{"a", "ghost"}, GraphEdge{"ghost", "a"}}},
                  {}},
        CycleCase{"duplicate node names in a hand-edited graph",
                  DependencyGraph{{node("a"), node("a"), node("b")}, {GraphEdge{"a", "b"}}},
                  {}}));

TEST(GraphCycleError, DisplaysTheNodeName) {
  // The message quotes the node name in single quotes after a fixed prefix.
  EXPECT_EQ(CycleError{"orders"}.display(), "dependency cycle detected involving 'orders'");
}

// ---------------------------------------------------------------------------
// graph.json

constexpr std::string_view kSampleJson = R"({
  "nodes": [
    {
      "name": "a",
      "kind": "Asset",
      "labels": {
        "team": "core",
        "tier": "gold"
      }
    },
    {
      "name": "b",
      "kind": "Asset"
    }
  ],
  "edges": [
    {
      "from": "a",
      "to": "b"
    },
    {
      "from": "a",
      "to": "b"
    }
  ]
})";

TEST(GraphJson, WritesTheExactBytes) {
  const auto g = build_graph(std::vector<Asset>{asset("b", {"a", "a"}), asset("a", {}, {{"tier", "gold"}, {"team", "core"}})});
  // The exact text shows that an empty labels map is left out of the node object, that labels are
  // written sorted by key, and that both duplicate edges are kept.
  EXPECT_EQ(graph_json_text(g), kSampleJson);
}

TEST(GraphJson, ReadsBackWhatItWrites) {
  // The round trip also covers a non-ASCII name and a label whose value is empty, so the writer's
  // escaping and the reader must agree byte for byte.
  const auto g = build_graph(std::vector<Asset>{asset("b", {"a", "a"}), asset("a", {}, {{"tier", "gold"}, {"team", "core"}}),
                                                asset("\xc3\xa9t\xc3\xa9", {"b"}, {{"k", ""}})});
  const auto read = read_graph_json(graph_json_text(g));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, g);
}

TEST(GraphJson, MissingLabelsReadAsEmptyAndUnknownKeysAreIgnored) {
  // The keys come in any order, and unknown keys at the top level, in a node or in an edge are
  // skipped, even when their value is an object.
  const auto read = read_graph_json(
      R"({"extra": 1, "edges": [{"to": "b", "from": "a", "weight": 2}],
          "nodes": [{"name": "a", "kind": "Asset", "note": {}}, {"labels": {"x": "1"}, "kind": "Asset", "name": "b"}]})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, (DependencyGraph{{GraphNode{"a", "Asset", {}}, GraphNode{"b", "Asset", {{"x", "1"}}}},
                                    {GraphEdge{"a", "b"}}}));
}

struct BadJsonCase {
  std::string_view title;
  std::string_view text;
  // It is matched as a prefix with StartsWith. The empty message of the "not JSON" case matches
  // any text, so that case checks only that reading fails.
  std::string_view message;  // the start of the error's text
};

// Printing only the title keeps the JSON text out of failure output.
void PrintTo(const BadJsonCase& c, std::ostream* os) { *os << c.title; }

class GraphJsonRefuses : public ::testing::TestWithParam<BadJsonCase> {};

TEST_P(GraphJsonRefuses, WithTheReadersMessage) {
  const auto& c = GetParam();
  const auto read = read_graph_json(c.text);
  ASSERT_FALSE(read.has_value());
  // Only the start is compared because the message can go on with a position, as the next test
  // shows.
  EXPECT_THAT(read.error().display(), ::testing::StartsWith(std::string(c.message)));
}

INSTANTIATE_TEST_SUITE_P(
    Graph, GraphJsonRefuses,
    ::testing::Values(
        BadJsonCase{"no edges", R"({"nodes": []})", "missing field `edges`"},
        BadJsonCase{"no nodes", R"({"edges": []})", "missing field `nodes`"},
        BadJsonCase{"node without kind", R"({"nodes": [{"name": "a"}], "edges": []})", "missing field `kind`"},
        BadJsonCase{"edge without to", R"({"nodes": [], "edges": [{"from": "a"}]})", "missing field `to`"},
        BadJsonCase{"top level not an object", R"([])", "invalid type: sequence, expected struct DependencyGraph"},
        BadJsonCase{"node not an object", R"({"nodes": ["a"], "edges": []})",
                    "invalid type: string \"a\", expected struct GraphNode"},
        BadJsonCase{"edge not an object", R"({"nodes": [], "edges": [7]})",
                    "invalid type: integer `7`, expected struct GraphEdge"},
        BadJsonCase{"name not a text", R"({"nodes": [{"name": 1, "kind": "Asset"}], "edges": []})", "invalid type: integer `1`"},
        BadJsonCase{"label value not a text", R"({"nodes": [{"name": "a", "kind": "Asset", "labels": {"k": true}}], "edges": []})",
                    "invalid type: boolean `true`"},
        BadJsonCase{"duplicate key", R"({"nodes": [], "nodes": [], "edges": []})", "duplicate field `nodes`"},
        BadJsonCase{"not JSON", "{\"nodes\": [", ""}));

TEST(GraphJson, NamesThePositionOfTheFault) {
  const auto read = read_graph_json("{\n  \"nodes\": [\n    {\"name\": \"a\"}\n  ],\n  \"edges\": []\n}");
  ASSERT_FALSE(read.has_value());
  // The node that lacks kind is on the third line of the text, after "{" and the "nodes" line, so
  // lines are counted from 1.
  EXPECT_THAT(read.error().display(), HasSubstr("missing field `kind` at line 3"));
}

}  // namespace
}  // namespace vesk::runtime::compile
