/*
 * Tests how manifests are loaded. load_resources walks a resources directory in unsigned byte
 * order of entry names, enters each directory where its name falls and takes only files ending in
 * lowercase .yml or .yaml. It returns their documents in walk order, one file after another. A
 * single bad file is returned as it is, several are gathered into a Multiple error in walk order,
 * and an I/O failure takes priority over parse errors. A load on a thread pool must give the same
 * result as a serial one. load_graph reads graph.json from the target directory. Project provides
 * a fresh directory and the manifest text.
 */
#include "runtime/compile/load.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/compile/project.hpp"

namespace vesk::runtime::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::asset;
using testing::Project;
using testing::sql_conditions;
namespace stdfs = std::filesystem;

std::vector<std::string> names_of(const std::vector<kind::VeskKind>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.name());
  return out;
}

// On failure this records a non-fatal failure that carries the error text and returns an empty
// list, so the caller's ElementsAre fails too and shows what was expected.
std::vector<std::string> loaded_names(const Project& p) {
  auto docs = load_resources(p.resources());
  EXPECT_TRUE(docs.has_value()) << docs.error().display();
  return docs ? names_of(*docs) : std::vector<std::string>{};
}

// ---- load_resources ----------------------------------------------------------------

TEST(LoadResources, MissingDirectoryNamesItAsGiven) {
  Project p;
  const auto missing = p.root() / "nope";
  const auto r = load_resources(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type, CompileError::Type::Io);
  // The inner message is wrapped in a fixed prefix and ends with the path exactly as it was passed
  // in.
  EXPECT_EQ(r.error().display(), "failed to read assets directory: assets directory not found: " + missing.string());
}

TEST(LoadResources, RegularFileFailsWhenListed) {
  Project p;
  const auto file = Project::write(p.root() / "plain.yaml", asset("a"));
  // A regular file given as the root fails with the system's "Not a directory" text and type Io.
  const auto r = load_resources(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type, CompileError::Type::Io);
  EXPECT_THAT(r.error().display(), HasSubstr("Not a directory"));
}

TEST(LoadResources, WalksEntriesByNameWithDirectoriesInterleaved) {
  Project p;
  p.manifest("c.yaml", asset("c"));
  p.manifest("a.yaml", asset("a"));
  p.manifest("b/z.yml", asset("b-z"));
  p.manifest("b/a/x.yml", asset("b-a-x"));
  p.manifest("b.yaml", asset("b-file"));  // "b" < "b.yaml": the directory comes first
  // At the root, "b" comes before "b.yaml" because it is a prefix of it. Inside b, the directory
  // "a" comes before "z.yml", which gives b-a-x, then b-z, then b-file.
  EXPECT_THAT(loaded_names(p), ElementsAre("a", "b-a-x", "b-z", "b-file", "c"));
}

TEST(LoadResources, OrdersNamesByUnsignedBytes) {
  Project p;
  p.manifest("\xc3\xa9.yaml", asset("e-acute"));
  p.manifest("z.yaml", asset("z"));
  p.manifest("Z.yaml", asset("Z"));
  // "Z.yaml" (0x5A) < "z.yaml" (0x7A) < the file whose first byte is 0xC3.
  EXPECT_THAT(loaded_names(p), ElementsAre("Z", "z", "e-acute"));
}

TEST(LoadResources, KeepsDocumentOrderWithinAFile) {
  Project p;
  p.manifest("all.yaml", asset("second") + asset("first") + sql_conditions("third"));
  // Documents in one file keep the order they were written in, are not sorted by name, and may be
  // of different kinds.
  EXPECT_THAT(loaded_names(p), ElementsAre("second", "first", "third"));
}

TEST(LoadResources, TakesOnlyLowerCaseYmlAndYamlExtensions) {
  Project p;
  p.manifest("conn.yml", asset("yml"));
  p.manifest("conn.yaml", asset("yaml"));
  p.manifest("conn.YAML", asset("upper"));
  p.manifest(".yaml", asset("dot-only"));
  p.manifest("README", asset("readme"));
  p.manifest("notes.txt", asset("txt"));
  p.manifest("x.yaml.bak", asset("bak"));
  // Only an exact lowercase suffix after a stem counts, so ".yaml", "conn.YAML" and "x.yaml.bak"
  // are skipped. "conn.yaml" comes before "conn.yml" because 'a' is below 'm'.
  EXPECT_THAT(loaded_names(p), ElementsAre("yaml", "yml"));
}

TEST(LoadResources, WalksADirectoryReachedThroughALinkLoopOnce) {
  Project p;
  p.manifest("models/a.yaml", asset("a"));
  stdfs::create_directory_symlink(p.resources(), p.resources() / "models" / "back");
  stdfs::create_directory_symlink(p.resources() / "models", p.resources() / "again");
  // The link back to the root and the link to models make a.yaml reachable by three paths, yet it
  // is loaded once.
  EXPECT_THAT(loaded_names(p), ElementsAre("a"));
}

TEST(LoadResources, CollectsEveryBadFileInWalkOrderAndDropsItsDocuments) {
  Project p;
  p.manifest("b.yaml", "kind: [unclosed");
  // a.yaml holds one good document and one without metadata. The file counts as one failure, and
  // its good document is not returned.
  p.manifest("a.yaml", asset("fine") + "---\napiVersion: vesk.dev/v1alpha1\nkind: Asset\n");
  p.manifest("c.yaml", asset("kept"));
  const auto r = load_resources(p.resources());
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().type, CompileError::Type::Multiple);
  // Two failures in total: c.yaml parses cleanly and adds none.
  ASSERT_EQ(r.error().errors().size(), 2u);
  EXPECT_EQ(r.error().errors()[0].type, CompileError::Type::Kind);
  EXPECT_THAT(r.error().errors()[0].display(), HasSubstr("missing field `metadata`"));  // a.yaml first
  EXPECT_THAT(r.error().errors()[1].display(), StartsWith("failed to parse YAML: "));   // then b.yaml
  const std::string text = r.error().display();
  // The Multiple error shows one line per file, so two failures give one newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line per failing file";
}

TEST(LoadResources, OneBadFileIsReturnedAsItIs) {
  Project p;
  p.manifest("a.yaml", "apiVersion: other/v1\nkind: Asset\nmetadata: {name: a}\nspec: {}\n");
  const auto r = load_resources(p.resources());
  ASSERT_FALSE(r);
  // With one failure the error is not wrapped in Multiple but keeps its own type and text.
  EXPECT_EQ(r.error().type, CompileError::Type::Kind);
  EXPECT_EQ(r.error().display(), "unsupported apiVersion 'other/v1': expected 'vesk.dev/v1alpha1'");
}

TEST(LoadResources, AnIoFailureWinsOverCollectedParseErrors) {
  Project p;
  p.manifest("a.yaml", "kind: [unclosed");
  // The dangling link named b.yaml fails when read. Even though a.yaml already failed to parse,
  // the result is of type Io.
  stdfs::create_symlink(p.root() / "missing.yaml", p.resources() / "b.yaml");  // dangling
  const auto r = load_resources(p.resources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type, CompileError::Type::Io);
  EXPECT_THAT(r.error().display(), HasSubstr("No such file or directory"));
}

TEST(LoadResources, AFileThatIsNotUtf8IsAnIoFailure) {
  Project p;
  // The bytes that are not UTF-8 sit inside a YAML comment, yet the file is still refused as Io,
  // not as a YAML error.
  p.manifest("a.yaml", asset("a") + "# \xff\xfe\n");
  const auto r = load_resources(p.resources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type, CompileError::Type::Io);
  EXPECT_THAT(r.error().display(), HasSubstr("UTF-8"));
}

// Files are parsed on a pool when one is given: documents and errors must
// come out in walk order all the same, and an I/O failure must still win.
std::vector<std::string> load_both_ways(const Project& p) {
  // The pool owner keeps four threads alive across both loads and is destroyed when the function
  // returns.
  auto pool_owner = *rt::BlockingPool::create({.max_threads = 4, .eager = 4});
  auto& pool = *pool_owner;
  auto serial = load_resources(p.resources());
  auto parallel = load_resources(p.resources(), &pool);
  EXPECT_EQ(serial.has_value(), parallel.has_value());
  if (serial && parallel) {
    EXPECT_EQ(names_of(*serial), names_of(*parallel));
    return names_of(*parallel);
  }
  if (!serial && !parallel) {
    EXPECT_EQ(serial.error().display(), parallel.error().display());
    return {parallel.error().display()};
  }
  // When one load succeeds and the other fails, the empty result makes the caller's comparison
  // fail as well.
  return {};
}

TEST(LoadResources, AParallelLoadKeepsTheWalkOrder) {
  Project p;
  std::vector<std::string> expected;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "a" + std::to_string(100 + i);
    // An odd i writes aN.yaml and an even i writes aN/x.yml, so files and directories alternate.
    // Names 100 to 163 all have three digits, so byte order equals numeric order, and the 128
    // expected names follow it.
    p.manifest(name + (i % 2 ? ".yaml" : "/x.yml"), asset(name + "-1") + asset(name + "-2"));
    expected.push_back(name + "-1");
    expected.push_back(name + "-2");
  }
  EXPECT_EQ(load_both_ways(p), expected);
}

TEST(LoadResources, AParallelLoadReportsTheSerialErrors) {
  Project p;
  for (int i = 0; i < 40; ++i)
    p.manifest("f" + std::to_string(100 + i) + ".yaml", i % 3 ? asset("n" + std::to_string(i)) : "kind: [");
  const auto gathered = load_both_ways(p);
  ASSERT_EQ(gathered.size(), 1u);
  EXPECT_EQ(std::count(gathered[0].begin(), gathered[0].end(), '\n'), 13) << "14 bad files, one line each";
  // "f120.yaml.link.yaml" sorts after "f120.yaml", whose name is its prefix, and before
  // "f121.yaml", so the failing link lands in the middle of the walk. Its I/O error then replaces
  // all 14 parse errors in both modes.
  stdfs::create_symlink(p.root() / "missing.yaml", p.resources() / "f120.yaml.link.yaml");  // dangling, mid-walk
  const auto io = load_both_ways(p);
  ASSERT_EQ(io.size(), 1u);
  EXPECT_THAT(io[0], HasSubstr("No such file or directory"));
}

// ---- load_graph -------------------------------------------------------------------

const std::string kGraph = R"({"nodes": [{"name": "a", "kind": "Asset"}, {"name": "b", "kind": "Asset"},
  {"name": "c", "kind": "Asset", "labels": {"tier": "gold"}}], "edges": [{"from": "a", "to": "b"}]})";

TEST(LoadGraph, MissingIsIoAndInvalidIsManifestParse) {
  Project p;
  // target/ is never created here, so reading graph.json fails as Io.
  const auto missing = load_graph(p.target());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().type, CompileError::Type::Io);

  Project::write(p.target() / "graph.json", R"({"nodes": []})");
  const auto invalid = load_graph(p.target());
  ASSERT_FALSE(invalid);
  // A JSON fault becomes ManifestParse and keeps the reader's message.
  EXPECT_EQ(invalid.error().type, CompileError::Type::ManifestParse);
  EXPECT_THAT(invalid.error().display(), HasSubstr("missing field `edges`"));

  Project::write(p.target() / "graph.json", kGraph);
  const auto graph = load_graph(p.target());
  ASSERT_TRUE(graph) << graph.error().display();
  EXPECT_EQ(graph->nodes.size(), 3u);
  // Node c is at index 2 because the nodes are read in the order they were written.
  EXPECT_EQ(graph->nodes[2].labels.at("tier"), "gold");
}

}  // namespace
}  // namespace vesk::runtime::compile
