/*
 * Tests resolve_compiled_asset_names and load_compiled_assets against a temporary compiled target
 * that holds graph.json and an assets/ directory. With no selectors and no excludes, names come
 * from the entries of assets/ ending in lowercase ".yaml", with that ending stripped and the names
 * sorted bytewise; graph.json must exist there but is never parsed. With selectors or excludes,
 * names come from the graph nodes instead. Loading pairs each name with its file text in name
 * order, and turns a missing file, a directory, or a name that leads outside assets/ into an Io
 * error. The last test repeats the load on a BlockingPool thread to check that the order and the
 * first reported failure stay fixed.
 */
#include "runtime/select_compiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compile/project.hpp"
#include "support/blocking_pool.hpp"

namespace vesk::runtime::select {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using compile::CompileError;
using compile::testing::Project;
namespace stdfs = std::filesystem;

// Three Asset nodes with a single edge from a to b, and only c labelled tier=gold, so "a+" reaches
// a and b while "label:tier=gold" matches c alone.
const std::string kGraph = R"({"nodes": [{"name": "a", "kind": "Asset"}, {"name": "b", "kind": "Asset"},
  {"name": "c", "kind": "Asset", "labels": {"tier": "gold"}}], "edges": [{"from": "a", "to": "b"}]})";

// Each Target owns a Project whose target() directory is the compiled target; graph.json is
// written only for non-empty text, so Target("") leaves it absent, while assets/ is always
// created.
struct Target {
  Project p;
  Target(std::string_view graph = kGraph) {
    if (!graph.empty()) Project::write(p.target() / "graph.json", graph);
    stdfs::create_directories(p.target() / "assets");
  }
  // Writes assets/<name> with the given text; the default body is a one-line YAML mapping.
  void file(std::string_view name, std::string_view text = "x: 1\n") const {
    Project::write(p.target() / "assets" / std::string(name), text);
  }
  stdfs::path dir() const { return p.target(); }
};

// Shared empty list, passed as selectors or excludes to take the directory-listing path.
std::vector<std::string> none;

TEST(CompiledNames, WithoutSelectorsListsYamlFilesOnly) {
  Target t;
  t.file("b.yaml");
  t.file("a.b.yaml");
  t.file("other.yml");
  t.file("noext");
  t.file("UP.YAML");
  t.file("zz.yaml.tmp");
  t.file(".vesk-1-2.tmp");
  t.file("\xc3\xa9.yaml");  // sorts after every ASCII name
  t.file("z.yaml");
  t.file("\xff.yaml");  // not UTF-8: skipped
  stdfs::create_directories(t.dir() / "assets" / "d.yaml");  // a directory still counts
  const auto names = resolve_compiled_asset_names(t.dir(), none, none);
  ASSERT_TRUE(names) << names.error().display();
  // "other.yml", "noext", "UP.YAML" and both .tmp names are dropped because only a lowercase
  // ".yaml" ending counts; "a.b.yaml" keeps its inner dot, and bytewise order puts "a.b" before
  // "b".
  EXPECT_THAT(*names, ElementsAre("a.b", "b", "d", "z", "\xc3\xa9"));
}

TEST(CompiledNames, GraphMustBeReadableEvenWithoutSelectors) {
  // No graph.json is written, so even with an asset file present the listing path fails with Io.
  Target t("");
  t.file("a.yaml");
  const auto names = resolve_compiled_asset_names(t.dir(), none, none);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().type, CompileError::Type::Io);
}

TEST(CompiledNames, GraphIsNotParsedWithoutSelectors) {
  // graph.json holds text that is not JSON and the call still succeeds, since without selectors
  // only the directory listing is read.
  Target t("not json");
  t.file("a.yaml");
  const auto names = resolve_compiled_asset_names(t.dir(), none, none);
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_THAT(*names, ElementsAre("a"));
}

TEST(CompiledNames, ExcludesAloneStartFromTheGraphNodes) {
  Target t;
  t.file("stale.yaml");  // in assets/ but not in the graph
  const std::vector<std::string> excludes{"b"};
  // Excludes alone switch to the graph: its nodes a, b, c minus b, while stale.yaml, present only
  // on disk, never appears.
  const auto names = resolve_compiled_asset_names(t.dir(), none, excludes);
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_THAT(*names, ElementsAre("a", "c"));
}

struct SelectionCase {
  std::string_view label;
  std::vector<std::string> selectors;
  std::string_view outcome;  // names joined by "," or the error text
};
// Failure output names a case by its label alone.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.label; }

class CompiledSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(CompiledSelection, PicksFromTheGraph) {
  Target t;
  const auto names = resolve_compiled_asset_names(t.dir(), GetParam().selectors, none);
  std::string outcome;
  // The outcome is the error's display text on failure, otherwise the names joined by commas, so
  // the "downstream" case gives "a,b".
  if (!names) outcome = names.error().display();
  else
    for (const auto& n : *names) outcome += (outcome.empty() ? "" : ",") + n;
  EXPECT_EQ(outcome, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    CompiledSelection, CompiledSelection,
    ::testing::Values(SelectionCase{"downstream", {"a+"}, "a,b"}, SelectionCase{"label", {"label:tier=gold"}, "c"},
                      SelectionCase{"missing", {"x"}, "unresolved reference: asset 'asset 'x' not found in graph' not found"},
                      SelectionCase{"empty", {""},
                                    "unresolved reference: asset 'invalid selector: selector must not be empty' not found"}));

TEST(CompiledNames, BadGraphWithSelectorsIsAManifestParseError) {
  // A node given as the integer 1 instead of an object; because a selector is present the graph is
  // parsed, and the failure is a ManifestParse error whose text names GraphNode.
  Target t(R"({"nodes": [1], "edges": []})");
  const std::vector<std::string> selectors{"a"};
  const auto names = resolve_compiled_asset_names(t.dir(), selectors, none);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().type, CompileError::Type::ManifestParse);
  EXPECT_THAT(names.error().display(), StartsWith("manifest.json parse error: invalid type: integer `1`"));
  EXPECT_THAT(names.error().display(), HasSubstr("struct GraphNode"));
}

TEST(LoadCompiledAssets, ReturnsTextsInNameOrder) {
  Target t;
  t.file("b.yaml", "bee");
  t.file("a.yaml", "ay");
  // Files are written b first, then a; the result comes back sorted by name with each file's text
  // unchanged.
  const auto loaded = load_compiled_assets(t.dir(), none, none);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], (std::pair<std::string, std::string>{"a", "ay"}));
  EXPECT_EQ((*loaded)[1], (std::pair<std::string, std::string>{"b", "bee"}));
}

TEST(LoadCompiledAssets, AGraphNameWithoutFileOrAYamlDirectoryFails) {
  {
    Target t;  // the graph names a, b, c; only a has a file
    t.file("a.yaml");
    const std::vector<std::string> selectors{"a", "b"};
    // b is in the graph and selected but has no file, so the whole load fails with Io even though
    // a could be read.
    const auto loaded = load_compiled_assets(t.dir(), selectors, none);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().type, CompileError::Type::Io);
  }
  {
    Target t;
    // A directory named d.yaml counts as a name when listing, as the first test shows, but cannot
    // be read as a file, so loading fails with Io.
    stdfs::create_directories(t.dir() / "assets" / "d.yaml");
    const auto loaded = load_compiled_assets(t.dir(), none, none);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().type, CompileError::Type::Io);
  }
}

TEST(LoadCompiledAssets, RefusesAGraphNameThatLeavesTheAssetsDirectory) {
  // The graph names "../secret" and a secret.yaml sits one level above assets/; the load must fail
  // with Io and name the path rather than return that file's text.
  Target t(R"({"nodes": [{"name": "../secret", "kind": "Asset"}], "edges": []})");
  Project::write(t.dir() / "secret.yaml", "must not be read");
  const std::vector<std::string> selectors{"../secret"};
  const auto loaded = load_compiled_assets(t.dir(), selectors, none);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().type, CompileError::Type::Io);
  EXPECT_THAT(loaded.error().display(), HasSubstr("../secret"));
}


// Called on a pool thread, the files are read side by side: the texts still
// come in name order, and of several failures the first in that order is
// the one reported.
TEST(LoadCompiledAssets, ReadOnAPoolKeepNameOrderAndReportTheFirstFailure) {
  // Four threads started eagerly, so the 300 reads can run side by side.
  auto pool = *rt::BlockingPool::create({.max_threads = 4, .eager = 4});
  // Runs fn as a packaged_task on a pool thread and blocks on its future; the posted lambda holds
  // task by reference, which stays valid because result.get() waits for the task before on_pool
  // returns.
  const auto on_pool = [&](auto fn) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    pool->post([&] { task(); });
    return result.get();
  };
  // graph.json is written only after the loop, once the node list matches the zero-padded file
  // names n000 to n299.
  Target t("");
  std::string nodes;
  for (int i = 0; i < 300; ++i) {
    t.file(fmt::format("n{:03}.yaml", i), fmt::format("t{}", i));
    // Appends one node object; the ", " separator is left out only for i == 0.
    nodes += fmt::format("{}{{\"name\": \"n{:03}\", \"kind\": \"Asset\"}}", i ? ", " : "", i);
  }
  Project::write(t.dir() / "graph.json", "{\"nodes\": [" + nodes + "], \"edges\": []}");
  const auto loaded = on_pool([&] { return load_compiled_assets(t.dir(), none, none); });
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 300u);
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ((*loaded)[i], (std::pair<std::string, std::string>{fmt::format("n{:03}", i), fmt::format("t{}", i)}));

  // n100 is a directory, n200 is no UTF-8: the directory is what is reported.
  stdfs::remove(t.dir() / "assets" / "n100.yaml");
  // n100's file is replaced by a directory of the same name, and n200 gets a body that is not
  // UTF-8, so two reads fail.
  stdfs::create_directories(t.dir() / "assets" / "n100.yaml");
  t.file("n200.yaml", "\xff");
  // Twenty rounds check that the report does not depend on which read finishes first: n100 comes
  // first in name order, so its error text is expected every time.
  for (int round = 0; round < 20; ++round) {
    const auto failed = on_pool([&] { return load_compiled_assets(t.dir(), none, none); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().type, CompileError::Type::Io);
    EXPECT_THAT(failed.error().display(), HasSubstr("os error 21")) << failed.error().display();
  }
}

}  // namespace
}  // namespace vesk::runtime::select
