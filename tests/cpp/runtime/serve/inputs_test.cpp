// Serve's controllers take their assets from the compilation it has just
// run. What they get must be what the files it wrote read back as, for every
// selection: the same groups, edges and entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/compile/compile.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/compile/project.hpp"
#include "runtime/select_compiled.hpp"
#include "runtime/serve/serve.hpp"

namespace vesk::runtime::serve {
namespace {

using compile::testing::asset;
using compile::testing::command_sync;
using compile::testing::doc;
using compile::testing::duckdb_connection;
using compile::testing::Project;
using compile::testing::sql_conditions;
namespace stdfs = std::filesystem;

// Groups of three, one and one: connections, labels, annotations,
// conditions shared by several assets and one asset with none.
std::string project_text() {
  // One group is raw, orders and report, joined through their upstreams. The two singletons are
  // alone and bare. YAML would read the quoted "007" and "2024" as numbers without their quotes,
  // so they are quoted to stay strings.
  return duckdb_connection("wh") + duckdb_connection("lake") +
         doc("Conditions", "mixed",
             "  - type: Command\n    name: ok\n    run: [\"true\"]\n    interval: 30s\n    env: {A: \"007\"}\n"
             "  - type: Freshness\n    name: fresh\n    maxAge: 2h\n    interval: 5m\n    column: loaded_at") +
         sql_conditions("checks", "rows") + command_sync("load") + command_sync("archive", "{{ asset.name }}-old") +
         doc("Asset", "raw",
             "  connection: lake\n  evaluateCacheTtl: 10m\n  onDrift:\n"
             "    - conditions: mixed\n      sync: load\n    - conditions: checks\n      sync: archive") +
         doc("Asset", "orders",
             "  connection: wh\n  upstreams: [raw]\n  modelName: fct_orders\n  onDrift:\n"
             "    - conditions: checks\n      sync: load") +
         "---\napiVersion: vesk.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: report\n"
         "  labels: {tier: gold}\n  annotations: {owner: \"2024\"}\nspec:\n  autoSync: false\n"
         "  upstreams: [orders, raw]\n  onDrift:\n    - conditions: mixed\n      sync: load\n" +
         asset("alone", "  onDrift:\n    - conditions: checks\n      sync: load") + asset("bare");
}

// A group as names, edges and entries, the parsed assets compared by value.
struct Group {
  std::vector<std::string> names;
  std::vector<compile::GraphEdge> edges;
  std::vector<AssetEntry> entries;
  std::vector<compile::CompiledAsset> parsed;
  // Defaulted equality compares every field, including edges and the parsed assets by value.
  bool operator==(const Group&) const = default;
};

// A missing `parsed` is recorded as a test failure but does not stop the conversion; that entry is
// simply left out of `parsed`.
std::vector<Group> groups_of(const std::vector<ControllerInput>& inputs) {
  std::vector<Group> out;
  for (const auto& input : inputs) {
    Group g{{}, input.edges, input.assets, {}};
    for (const auto& entry : input.assets) {
      g.names.push_back(entry.name);
      EXPECT_TRUE(entry.parsed) << entry.name;
      if (entry.parsed) g.parsed.push_back(*entry.parsed);
    }
    out.push_back(std::move(g));
  }
  return out;
}

struct SelectionCase {
  std::string label;
  std::vector<std::string> selectors;
  std::vector<std::string> excludes;
};

// The first compilation leaves gone.yaml in the target and the second leaves it there. Reading the
// files back must therefore ignore an asset file that no graph node names.
TEST(ServeInputs, FromTheCompilationAreWhatItsFilesReadBackAs) {
  Project p;
  // A file from an earlier compilation, named by no node of the graph.
  p.manifest("all.yaml", project_text() + asset("gone"));
  ASSERT_TRUE(compile::compile(p.resources(), p.target(), nullptr));
  p.manifest("all.yaml", project_text());
  auto compiled = compile::compile(p.resources(), p.target(), nullptr);
  ASSERT_TRUE(compiled) << compiled.error().display();
  ASSERT_TRUE(stdfs::exists(p.target() / "assets" / "gone.yaml"));

  const VeskConfig config;
  // Covers no selector, a downstream selector, a label, an exclude alone, and a selector with an
  // exclude.
  const std::vector<SelectionCase> cases = {
      {"everything", {}, {}},
      {"downstream of raw", {"raw+"}, {}},
      {"by label", {"label:tier=gold"}, {}},
      {"an exclude alone", {}, {"orders"}},
      {"selected and excluded", {"+report"}, {"raw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Yields name/text pairs for the selected assets, which become a map for
    // `build_controller_inputs`.
    auto texts = select::load_compiled_assets(p.target(), c.selectors, c.excludes);
    ASSERT_TRUE(texts) << texts.error().display();
    const auto graph = compile::load_graph(p.target());
    ASSERT_TRUE(graph);
    std::map<std::string, std::string> by_name(texts->begin(), texts->end());
    const auto read_back = build_controller_inputs(*graph, by_name);

    // Builds the inputs from the in-memory compilation. The cache directory given here must reach
    // every input, as the loop below checks.
    const auto in_memory = controller_inputs_of(*compiled, c.selectors, c.excludes, config, p.root() / "cache");
    ASSERT_TRUE(in_memory) << in_memory.error().display();
    EXPECT_FALSE(in_memory->empty());
    // Groups must match in names, edges, entries and parsed assets, and in the same group order.
    EXPECT_EQ(groups_of(*in_memory), groups_of(read_back));
    for (const auto& input : *in_memory) EXPECT_EQ(input.cache_dir->get(), p.root() / "cache");
  }
}

// A selector that names nothing fails as it does on the files.
TEST(ServeInputs, ABadSelectorFailsAsOnTheFiles) {
  Project p;
  p.manifest("all.yaml", project_text());
  auto compiled = compile::compile(p.resources(), p.target(), nullptr);
  ASSERT_TRUE(compiled) << compiled.error().display();
  const std::vector<std::string> selectors{"nowhere"};
  const auto on_files = select::load_compiled_assets(p.target(), selectors, {});
  ASSERT_FALSE(on_files);
  // With no cache directory. The in-memory error must read exactly like the file path's error
  // wrapped by `ServeError::compile`.
  const auto in_memory = controller_inputs_of(*compiled, selectors, {}, VeskConfig{}, std::nullopt);
  ASSERT_FALSE(in_memory);
  EXPECT_EQ(in_memory.error().display(), ServeError::compile(on_files.error()).display());
}

}  // namespace
}  // namespace vesk::runtime::serve
