/*
 * Tests the selector language over dependency graphs: select_assets, resolve_selector,
 * resolve_pattern on a GraphIndex, parse_selector, parse_depth_marker and extract_model_name.
 * Small fixture graphs, looked up by name through fixtures(), feed parameterised cases that expect
 * either an exact sorted name list or one exact SelectError. A selector is a pattern with an
 * optional upstream depth marker before it and a downstream one after it; a pattern's
 * comma-separated parts must all match, several selectors add their results together, and excludes
 * take theirs away. A random-graph test checks unbounded walks against the plain
 * reference_closure.
 */
#include "runtime/select.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compile/graph.hpp"

namespace vesk::runtime::select {

// Declared in the select namespace so gtest finds it by argument-dependent lookup and prints a
// SelectError as its display text.
static void PrintTo(const SelectError& e, std::ostream* os) { *os << e.display(); }

namespace {

using compile::DependencyGraph;
using compile::GraphEdge;
using compile::GraphNode;
using compile::Labels;
using Names = std::vector<std::string>;

// Every fixture node has kind "Asset"; labels default to none.
GraphNode node(std::string name, Labels labels = {}) { return GraphNode{std::move(name), "Asset", std::move(labels)}; }

// ---------------------------------------------------------------------------
// Fixture graphs (edges point from upstream to downstream).

// a -> b -> c
DependencyGraph chain() { return {{node("a"), node("b"), node("c")}, {{"a", "b"}, {"b", "c"}}}; }

// Names and labels chosen to stress parsing: "a+b" holds a plus, eqval has a value containing "=",
// plain_tier has an empty tier value, and "Orders" checks that names match case-sensitively; edges
// run gold_a to gold_b to bronze_a.
DependencyGraph labelled() {
  return {{node("Orders"), node("a+b"), node("bronze_a", {{"tier", "bronze"}}),
           node("eqval", {{"a", "b=c"}}), node("gold_a", {{"team", "core"}, {"tier", "gold"}}),
           node("gold_b", {{"tier", "gold"}}), node("nolabel"), node("plain_tier", {{"tier", ""}})},
          {{"gold_a", "gold_b"}, {"gold_b", "bronze_a"}}};
}

// Starts a and z (label k); a -> m -> b, z -> b, b -> c.
DependencyGraph spread() {
  // Edges are listed out of node order.
  return {{node("a", {{"k", "1"}}), node("b"), node("c"), node("m"), node("z", {{"k", "1"}})},
          {{"a", "m"}, {"b", "c"}, {"m", "b"}, {"z", "b"}}};
}

// Starts a and b (label k); b -> m -> a, m -> d. Walking upstream from a
// reaches m first; d lies downstream of the start b through m.
DependencyGraph up_then_down() {
  // Both starts carry label k with an empty value.
  return {{node("a", {{"k", ""}}), node("b", {{"k", ""}}), node("d"), node("m")},
          {{"b", "m"}, {"m", "a"}, {"m", "d"}}};
}

// Starts a and b (label k); a -> m -> b, u -> m. Walking downstream from a
// reaches m first; u lies upstream of the start b through m.
DependencyGraph down_then_up() {
  return {{node("a", {{"k", ""}}), node("b", {{"k", ""}}), node("m"), node("u")},
          {{"a", "m"}, {"m", "b"}, {"u", "m"}}};
}

// Hand-edited: a -> b -> c -> a, c -> d, and s -> s.
DependencyGraph cyclic() {
  return {{node("a"), node("b"), node("c"), node("d"), node("s")},
          {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "d"}, {"s", "s"}}};
}

// Nodes in no particular order, names that differ in case and in bytes above 0x7f.
DependencyGraph bytes() {
  return {{node("\xc3\xa9", {{"k", ""}}), node("z", {{"k", ""}}), node("a", {{"k", ""}}), node("Z", {{"k", ""}})}, {}};
}

// Hand-edited: an edge from a name that is no node.
DependencyGraph ghost() { return {{node("a")}, {{"ghost", "a"}}}; }

// The static map is built once; each lookup calls the builder, so every case gets a fresh graph.
const std::map<std::string_view, std::function<DependencyGraph()>>& fixtures() {
  static const std::map<std::string_view, std::function<DependencyGraph()>> all{
      {"chain", chain},   {"labelled", labelled}, {"spread", spread}, {"up_then_down", up_then_down},
      {"down_then_up", down_then_up}, {"cyclic", cyclic}, {"bytes", bytes}, {"ghost", ghost}};
  return all;
}

// ---------------------------------------------------------------------------
// select_assets over the fixtures

struct SelectCase {
  std::string_view fixture;
  Names selectors;
  Names excludes;
  Names selected;                     // when no error
  std::optional<SelectError> error;   // the expected failure
};

// Prints the fixture and both lists so a failing case can be told apart.
void PrintTo(const SelectCase& c, std::ostream* os) {
  *os << c.fixture << " selectors [";
  for (const auto& s : c.selectors) *os << '"' << s << "\" ";
  *os << "] excludes [";
  for (const auto& s : c.excludes) *os << '"' << s << "\" ";
  *os << "]";
}

// Note the argument order: the expected names come before the optional excludes.
SelectCase picks(std::string_view fixture, Names selectors, Names selected, Names excludes = {}) {
  return {fixture, std::move(selectors), std::move(excludes), std::move(selected), std::nullopt};
}
SelectCase fails(std::string_view fixture, Names selectors, SelectError error, Names excludes = {}) {
  return {fixture, std::move(selectors), std::move(excludes), {}, std::move(error)};
}
// Shorthands for the two kinds of expected SelectError.
SelectError not_found(std::string s) { return SelectError::not_found(std::move(s)); }
SelectError invalid(std::string s) { return SelectError::invalid(std::move(s)); }

class SelectAssets : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectAssets, PicksExactlyOrFailsWhole) {
  const auto& c = GetParam();
  const DependencyGraph graph = fixtures().at(c.fixture)();
  const auto result = select_assets(graph, c.selectors, c.excludes);
  if (c.error) {
    // The selection is printed only if the call wrongly succeeded, so *result is read only when it
    // holds a value.
    ASSERT_FALSE(result.has_value()) << "selected " << ::testing::PrintToString(*result);
    EXPECT_EQ(result.error(), *c.error);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.selected);
  }
}

// On the chain a, b, c: "1+c" walks one level up to b, "+c" walks without limit, "0+c" not at all,
// "1+b+0" adds a above and nothing below, and "007" reads as seven levels.
INSTANTIATE_TEST_SUITE_P(
    SelectDepth, SelectAssets,
    ::testing::Values(
        picks("chain", {"1+c"}, {"b", "c"}), picks("chain", {"0+c"}, {"c"}), picks("chain", {"+c"}, {"a", "b", "c"}),
        picks("chain", {"c+"}, {"c"}), picks("chain", {"2+c"}, {"a", "b", "c"}), picks("chain", {"a+1"}, {"a", "b"}),
        picks("chain", {"b+"}, {"b", "c"}), picks("chain", {"+b+"}, {"a", "b", "c"}),
        picks("chain", {"1+b+0"}, {"a", "b"}), picks("chain", {"007+c"}, {"a", "b", "c"}),
        // A limit past 64 bits is depth 0; the largest 64-bit limit is as good as none.
        picks("chain", {"18446744073709551616+c"}, {"c"}), picks("chain", {"a+99999999999999999999999"}, {"a"}),
        picks("chain", {"18446744073709551615+c"}, {"a", "b", "c"})));

// A comma pattern selects only nodes matching every part, so "a,b" is empty and "b,b" is b. Empty
// parts are rejected before any name is resolved, as "x," shows; "3+" leaves an empty pattern;
// "a*" is a literal name, and "ghost" is not found because it appears only in an edge.
INSTANTIATE_TEST_SUITE_P(
    SelectParts, SelectAssets,
    ::testing::Values(
        picks("chain", {"a,b"}, {}), picks("chain", {"b,b"}, {"b"}), fails("chain", {"a,x"}, not_found("x")),
        fails("chain", {"x,a"}, not_found("x")), fails("chain", {"a,x,y"}, not_found("x")),
        fails("chain", {",a"}, invalid("selector must not contain empty parts")),
        fails("chain", {"a,"}, invalid("selector must not contain empty parts")),
        fails("chain", {"a,,b"}, invalid("selector must not contain empty parts")),
        fails("chain", {"x,"}, invalid("selector must not contain empty parts")),  // checked before resolving
        fails("chain", {"+a,+"}, invalid("selector must not contain empty parts")),
        fails("chain", {""}, invalid("selector must not be empty")),
        fails("chain", {"+"}, invalid("selector pattern must not be empty")),
        fails("chain", {"++"}, invalid("selector pattern must not be empty")),
        fails("chain", {"3+"}, invalid("selector pattern must not be empty")),
        fails("chain", {"x"}, not_found("x")), fails("chain", {"A"}, not_found("A")),
        fails("chain", {"a*"}, not_found("a*")), fails("ghost", {"ghost"}, not_found("ghost"))));

// "label:tier" matches any node having the key, even with an empty value, while "label:tier="
// matches only the empty value; keys are case-sensitive, and one part matching nothing fails the
// whole selector with that part's text.
INSTANTIATE_TEST_SUITE_P(
    SelectLabels, SelectAssets,
    ::testing::Values(
        picks("labelled", {"label:tier"}, {"bronze_a", "gold_a", "gold_b", "plain_tier"}),
        picks("labelled", {"label:tier=gold"}, {"gold_a", "gold_b"}),
        picks("labelled", {"label:tier="}, {"plain_tier"}),
        picks("labelled", {"label:a=b=c"}, {"eqval"}),  // split at the first "="
        picks("labelled", {"label:tier=gold,label:team"}, {"gold_a"}),
        picks("labelled", {"label:tier=gold,nolabel"}, {}),
        picks("labelled", {"label:tier=gold+"}, {"bronze_a", "gold_a", "gold_b"}),
        picks("labelled", {"a+b"}, {"a+b"}), picks("labelled", {"Orders"}, {"Orders"}),
        fails("labelled", {"orders"}, not_found("orders")),
        fails("labelled", {"label:"}, invalid("label selector must not be empty")),
        fails("labelled", {"+label:+"}, invalid("label selector must not be empty")),
        fails("labelled", {"label:nope"}, not_found("label:nope")),
        fails("labelled", {"label:TIER"}, not_found("label:TIER")),
        fails("labelled", {"label:tier=platinum"}, not_found("label:tier=platinum")),
        fails("labelled", {"label:tier=gold,label:x=1"}, not_found("label:x=1"))));

// No selectors selects every node. Excludes are resolved like selectors, and an exclude that
// matches nothing fails the call. Of several failures, the first selector in list order is
// reported, and selectors are checked before excludes. Output is sorted bytewise, so "Z" comes
// before "a".
INSTANTIATE_TEST_SUITE_P(
    SelectLists, SelectAssets,
    ::testing::Values(
        picks("chain", {}, {"a", "b", "c"}), picks("chain", {}, {"a", "c"}, {"b"}), picks("chain", {}, {"c"}, {"+b"}),
        picks("chain", {"+c"}, {"b", "c"}, {"a"}), picks("chain", {"a"}, {}, {"a"}),
        picks("chain", {"+c", "b+", "b", "c"}, {"a", "b", "c"}), picks("chain", {"a", "c"}, {"a", "c"}),
        fails("chain", {}, not_found("x"), {"x"}), fails("chain", {"a"}, not_found("zzz"), {"zzz"}),
        fails("chain", {}, invalid("selector must not be empty"), {""}),
        fails("chain", {"a", "x"}, not_found("x")),
        fails("chain", {"x", ""}, not_found("x")),                         // the first failure
        fails("chain", {"x"}, not_found("x"), {""}),                       // selectors before excludes
        picks("bytes", {}, {"Z", "a", "z", "\xc3\xa9"}), picks("bytes", {"label:k"}, {"Z", "a", "z", "\xc3\xa9"}),
        picks("bytes", {"\xc3\xa9", "Z"}, {"Z", "\xc3\xa9"}),
        picks("ghost", {"+a"}, {"a", "ghost"})));  // walks pass through names that only edges carry

// From several starts a depth limit counts levels of one shared walk, so c, one level past b,
// stays out of "label:k+2" though "z+2" alone reaches it; "a,z+2" is empty because the parts
// intersect before any walk.
INSTANTIATE_TEST_SUITE_P(
    SelectWalks, SelectAssets,
    ::testing::Values(
        // b is first reached from a at level 2 and not walked again from z.
        picks("spread", {"label:k+2"}, {"a", "b", "m", "z"}),
        picks("spread", {"label:k+"}, {"a", "b", "c", "m", "z"}),
        picks("spread", {"label:k+3"}, {"a", "b", "c", "m", "z"}),
        picks("spread", {"z+2"}, {"b", "c", "z"}),
        picks("spread", {"a,z+2"}, {}),
        // What the upstream walk reached is still walked downstream, and the other way round.
        picks("up_then_down", {"+label:k+"}, {"a", "b", "d", "m"}),
        picks("down_then_up", {"+label:k+"}, {"a", "b", "m", "u"}),
        picks("up_then_down", {"+label:k"}, {"a", "b", "m"}),
        // Cycles end.
        picks("cyclic", {"+a+"}, {"a", "b", "c", "d"}), picks("cyclic", {"a+"}, {"a", "b", "c", "d"}),
        picks("cyclic", {"+d"}, {"a", "b", "c", "d"}), picks("cyclic", {"+a"}, {"a", "b", "c"}),
        picks("cyclic", {"1+a+1"}, {"a", "b", "c"}), picks("cyclic", {"+s+"}, {"s"}),
        picks("cyclic", {"+a+", "+s+"}, {"a", "b", "c", "d", "s"})));

// The same on a graph read from JSON: x and y point at each other, y loops on itself, and w and x
// point at each other, so every selector listed must end and reach all three names.
TEST(SelectCyclic, HandEditedGraphJsonEnds) {
  const auto graph = compile::read_graph_json(R"({"nodes": [{"name": "x", "kind": "Asset", "labels": {"k": ""}},
      {"name": "y", "kind": "Asset"}, {"name": "w", "kind": "Asset", "labels": {"k": ""}}],
      "edges": [{"from": "x", "to": "y"}, {"from": "y", "to": "x"}, {"from": "y", "to": "y"},
                {"from": "w", "to": "x"}, {"from": "x", "to": "w"}]})");
  ASSERT_TRUE(graph.has_value()) << graph.error().display();
  for (const std::string selector : {"+label:k+", "+x+", "5+w+5", "y+", "+y"}) {
    const auto result = select_assets(*graph, Names{selector}, Names{});
    ASSERT_TRUE(result.has_value()) << selector << ": " << result.error().display();
    EXPECT_EQ(*result, (Names{"w", "x", "y"})) << selector;
  }
}

// resolve_selector applies a single selector and returns its names sorted; an unknown pattern
// gives not_found.
TEST(SelectResolve, GivesTheNamesOfOneSelectorSorted) {
  const auto result = resolve_selector(spread(), "label:k+");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (Names{"a", "b", "c", "m", "z"}));
  EXPECT_EQ(resolve_selector(spread(), "q").error(), not_found("q"));
}

// resolve_pattern returns NameIds in the graph's node order rather than sorted, so the expected
// list mirrors the order in bytes(); index.name maps each id back to its text.
TEST(SelectResolve, PatternGivesMatchesInNodeOrder) {
  const auto graph = bytes();  // nodes stored out of name order
  const GraphIndex index(graph);
  const auto ids = resolve_pattern(index, "label:k");
  ASSERT_TRUE(ids.has_value());
  Names names;
  for (const NameId id : *ids) names.push_back(std::string(index.name(id)));
  EXPECT_EQ(names, (Names{"\xc3\xa9", "z", "a", "Z"}));
}

TEST(SelectError, Displays) {
  EXPECT_EQ(not_found("orders").display(), "asset 'orders' not found in graph");
  EXPECT_EQ(not_found("label:tier=gold").display(), "asset 'label:tier=gold' not found in graph");
  EXPECT_EQ(invalid("selector must not be empty").display(), "invalid selector: selector must not be empty");
}

// ---------------------------------------------------------------------------
// Unbounded walks against a plain reference: start names plus everything
// upstream or downstream of any of them, on random graphs with cycles.

std::set<std::string> reference_closure(const DependencyGraph& g, const std::set<std::string>& starts, bool up,
                                        bool down) {
  // Each direction runs its own depth-first walk from the starts with its own seen set, so a name
  // found upstream is not itself walked downstream.
  std::set<std::string> out(starts.begin(), starts.end());
  auto walk = [&](bool upstream) {
    std::vector<std::string> stack(starts.begin(), starts.end());
    std::set<std::string> seen(starts.begin(), starts.end());
    while (!stack.empty()) {
      const std::string current = stack.back();
      stack.pop_back();
      for (const auto& e : g.edges) {
        // For an upstream walk each edge is read backwards, from its to end to its from end.
        const std::string& from = upstream ? e.to : e.from;
        const std::string& to = upstream ? e.from : e.to;
        // seen.insert succeeds only on a name's first visit, which makes cycles and self-loops
        // end.
        if (from == current && seen.insert(to).second) {
          out.insert(to);
          stack.push_back(to);
        }
      }
    }
  };
  if (up) walk(true);
  if (down) walk(false);
  return out;
}

TEST(SelectWalksAgree, WithReferenceOnRandomGraphs) {
  // A fixed seed makes a failing round repeat.
  std::mt19937 random(20240611);
  for (int round = 0; round < 200; ++round) {
    // Between 3 and 14 nodes; about a third carry label k and become the starts.
    const int n = 3 + static_cast<int>(random() % 12);
    DependencyGraph g;
    std::set<std::string> starts;
    for (int i = 0; i < n; ++i) {
      const bool marked = random() % 3 == 0;
      g.nodes.push_back(node("n" + std::to_string(i), marked ? Labels{{"k", ""}} : Labels{}));
      if (marked) starts.insert("n" + std::to_string(i));
    }
    // Up to 2n-1 edges with both ends drawn independently, so self-loops, duplicates and cycles
    // all occur.
    const int edges = static_cast<int>(random() % (2 * n));
    for (int e = 0; e < edges; ++e)
      g.edges.push_back(GraphEdge{"n" + std::to_string(random() % n), "n" + std::to_string(random() % n)});
    // Rounds with no labelled node are skipped, since "label:k" would then fail with not_found.
    if (starts.empty()) continue;
    // Each selector is paired with the directions it walks; std::set iterates in the same bytewise
    // order as the sorted result.
    for (const auto& [selector, up, down] : {std::tuple{"+label:k+", true, true}, std::tuple{"+label:k", true, false},
                                             std::tuple{"label:k+", false, true}}) {
      const auto result = select_assets(g, Names{selector}, Names{});
      ASSERT_TRUE(result.has_value()) << result.error().display();
      const auto expected = reference_closure(g, starts, up, down);
      EXPECT_EQ(*result, Names(expected.begin(), expected.end())) << "round " << round << " " << selector;
    }
  }
}

// ---------------------------------------------------------------------------
// parse_selector, parse_depth_marker, extract_model_name

constexpr std::optional<Depth> kNone = std::nullopt;
// kAll is the Depth a bare "+" marker parses to, which walks without limit; lv(n) is the Depth
// that n digits parse to.
constexpr std::optional<Depth> kAll = Depth{};
constexpr std::optional<Depth> lv(std::uint64_t n) { return Depth{n}; }

struct ParseCase {
  std::string_view text;
  std::optional<Depth> upstream;
  std::string_view pattern;  // empty: the text must fail
  std::optional<Depth> downstream;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SelectParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SelectParse, SplitsMarkersFromPattern) {
  const auto& c = GetParam();
  const auto parsed = parse_selector(c.text);
  // An empty expected pattern marks a case that must fail with the empty-pattern error, ""
  // included.
  if (c.pattern.empty()) {
    ASSERT_FALSE(parsed.has_value()) << "pattern \"" << parsed->pattern << '"';
    EXPECT_EQ(parsed.error(), invalid("selector pattern must not be empty"));
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(*parsed, (ParsedSelector{c.upstream, c.pattern, c.downstream}));
  // These pointer checks require the pattern's bytes to lie within the text's own buffer.
  EXPECT_GE(parsed->pattern.data(), c.text.data()) << "the pattern is a slice of the text";
  EXPECT_LE(parsed->pattern.data() + parsed->pattern.size(), c.text.data() + c.text.size());
}

// A leading marker is digits followed by "+", and a trailing one is "+" followed by digits;
// anything else stays in the pattern. So "a+b" and "-1+a" are whole patterns, "a++" keeps "a+",
// "1+2" reads 1 as an upstream depth, and digits past 64 bits read as depth 0.
INSTANTIATE_TEST_SUITE_P(
    Select, SelectParse,
    ::testing::Values(
        ParseCase{"orders", kNone, "orders", kNone}, ParseCase{"+orders", kAll, "orders", kNone},
        ParseCase{"orders+", kNone, "orders", kAll}, ParseCase{"+orders+", kAll, "orders", kAll},
        ParseCase{"2+orders+", lv(2), "orders", kAll}, ParseCase{"+orders+3", kAll, "orders", lv(3)},
        ParseCase{"0+c+0", lv(0), "c", lv(0)}, ParseCase{"a+b", kNone, "a+b", kNone},
        ParseCase{"a+b+", kNone, "a+b", kAll}, ParseCase{"+a+b", kAll, "a+b", kNone},
        ParseCase{"a++", kNone, "a+", kAll}, ParseCase{"++a", kAll, "+a", kNone},
        ParseCase{"1+2", lv(1), "2", kNone}, ParseCase{"1+2+3", lv(1), "2", lv(3)}, ParseCase{"+2", kAll, "2", kNone},
        ParseCase{"x+2", kNone, "x", lv(2)}, ParseCase{"a,b+1", kNone, "a,b", lv(1)},
        ParseCase{"label:tier=gold+", kNone, "label:tier=gold", kAll},
        ParseCase{"18446744073709551616+a", lv(0), "a", kNone},
        ParseCase{"a+18446744073709551615", kNone, "a", lv(UINT64_MAX)},
        ParseCase{"-1+a", kNone, "-1+a", kNone}, ParseCase{"a+-1", kNone, "a+-1", kNone},
        ParseCase{"+", kAll, "", kNone}, ParseCase{"++", kAll, "", kNone}, ParseCase{"3+", lv(3), "", kNone},
        ParseCase{"+3+", kAll, "3", kAll}, ParseCase{"", kNone, "", kNone}));

struct MarkerCase {
  std::string_view text;
  std::optional<Depth> marker;
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SelectMarker : public ::testing::TestWithParam<MarkerCase> {};

// An empty marker is kAll and ASCII digits give their value; anything else, including a sign, a
// space or bytes above 0x7f, gives no marker, even after digits that overflow.
TEST_P(SelectMarker, ReadsDigitsOnly) { EXPECT_EQ(parse_depth_marker(GetParam().text), GetParam().marker); }

INSTANTIATE_TEST_SUITE_P(
    Select, SelectMarker,
    ::testing::Values(MarkerCase{"", kAll}, MarkerCase{"0", lv(0)}, MarkerCase{"007", lv(7)},
                      MarkerCase{"18446744073709551615", lv(UINT64_MAX)}, MarkerCase{"18446744073709551616", lv(0)},
                      MarkerCase{"99999999999999999999999", lv(0)}, MarkerCase{"1a", kNone},
                      MarkerCase{"99999999999999999999999x", kNone}, MarkerCase{"-1", kNone},
                      MarkerCase{" 1", kNone}, MarkerCase{"\xd9\xa1", kNone}));

struct ModelCase {
  std::string_view text;
  std::optional<std::string> model;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SelectModelName : public ::testing::TestWithParam<ModelCase> {};

// Markers are stripped and a plain pattern is returned whole, commas and inner pluses kept; the
// tag:, path: and label: patterns listed and an empty pattern give no model name.
TEST_P(SelectModelName, IsThePatternWithoutMarkers) { EXPECT_EQ(extract_model_name(GetParam().text), GetParam().model); }

INSTANTIATE_TEST_SUITE_P(
    Select, SelectModelName,
    ::testing::Values(ModelCase{"orders", "orders"}, ModelCase{"+orders+", "orders"}, ModelCase{"2+orders", "orders"},
                      ModelCase{"orders+1", "orders"}, ModelCase{"a,b", "a,b"}, ModelCase{"a+b", "a+b"},
                      ModelCase{"tag:nightly", std::nullopt}, ModelCase{"path:models/staging", std::nullopt},
                      ModelCase{"+tag:nightly+", std::nullopt}, ModelCase{"label:x", std::nullopt},
                      ModelCase{"+", std::nullopt}, ModelCase{"", std::nullopt}));

}  // namespace
}  // namespace vesk::runtime::select
