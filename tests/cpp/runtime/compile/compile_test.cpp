/*
 * Tests compile_assets, compile_async, write_output and apply_cloud_job_mapping. Each test builds
 * a throwaway Project of manifest files, compiles it into the project's target directory and
 * checks the returned JSON summary, the files written or the error text. The failure tests also
 * check that the target is left untouched or is never created. The export tests add a vesk.yaml
 * and pass the project directory. The dbt tests drive a FakeDbt and, for dbt Cloud, swap the HTTP
 * transport for JobsStandIn, and compiled() reads written assets back through read_compiled_asset.
 */
#include "runtime/compile/compile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/compile/output.hpp"
#include "runtime/compile/project.hpp"
#include "runtime/kind/origin/dbt/fake_dbt.hpp"
#include "runtime/select_compiled.hpp"
#include "support/async.hpp"
#include "support/http.hpp"

namespace vesk::runtime::compile {
namespace {

namespace origin = kind::origin::dbt;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::asset;
using testing::asset_with;
using testing::command_sync;
using testing::doc;
using testing::Project;
using testing::read_bytes;
using testing::sql_conditions;
using testing::tree_of;
namespace stdfs = std::filesystem;

// With no project_dir, compile_assets gets nullopt and reads no configuration file, as
// NoProjectDirReadsNoConfiguration checks.
std::expected<std::string, CompileAssetsError> run(const Project& p, std::optional<stdfs::path> project_dir = {}) {
  std::optional<std::string> dir;
  if (project_dir) dir = project_dir->string();
  return compile_assets(p.resources().string(), p.target().string(), dir);
}

CompiledAsset compiled(const Project& p, std::string_view name) {
  // Reads target/assets/<name>.yaml. A read failure is recorded as a test failure and yields an
  // empty CompiledAsset, so the caller's later expectations fail instead of touching a missing
  // value.
  auto read = read_compiled_asset(read_bytes(p.target() / "assets" / (std::string(name) + ".yaml")));
  EXPECT_TRUE(read) << read.error().display();
  return read ? std::move(*read) : CompiledAsset{};
}

// A Conditions named "c" and a Sync named "s", which asset_with and onDrift entries refer to.
const std::string kBase = sql_conditions("c") + command_sync("s");

// ---- compile_assets ---------------------------------------------------------------

TEST(CompileAssets, SummarizesCountsAndTheTargetAsGiven) {
  Project p;
  // The edges are a→b, a→c2 and b→c2, which makes 3 edges between 3 assets. The summary's keys
  // appear as edges, nodes, target.
  p.manifest("m.yaml", kBase + asset_with("b", "c", "s", "  upstreams: [a]") + asset("a") +
                           asset("c2", "  upstreams: [a, b]"));
  const auto r = run(p);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, R"({"edges":3,"nodes":3,"target":")" + p.target().string() + R"("})");
  EXPECT_THAT(tree_of(p.target()), ElementsAre("assets", "assets/a.yaml", "assets/b.yaml", "assets/c2.yaml",
                                               "graph.json"));
}

TEST(CompileAssets, AProjectWithoutAssetsGivesZeroCounts) {
  Project p;
  p.manifest("conn.yaml", testing::duckdb_connection("k"));
  // The trailing "/./" is expected back unchanged in the summary: the target is reported as given,
  // not normalized.
  const std::string given = p.target().string() + "/./";
  const auto r = compile_assets(p.resources().string(), given, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, R"({"edges":0,"nodes":0,"target":")" + given + R"("})");
  EXPECT_THAT(tree_of(p.target()), ElementsAre("assets", "graph.json"));
}

// All three missing references are reported together, one line each, in the order shown, instead
// of stopping at the first one.
TEST(CompileAssets, ThreeUnresolvedReferencesAreThreeLines) {
  Project p;
  p.manifest("a.yaml", kBase + asset_with("one", "missing-c", "s"));
  p.manifest("b.yaml", asset("two", "  upstreams: [ghost]"));
  p.manifest("c.yaml", asset("three", "  connection: nowhere"));
  const auto r = run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "unresolved reference: Conditions 'missing-c' not found\n"
            "unresolved reference: Asset 'ghost' not found\n"
            "unresolved reference: Connection 'nowhere' not found");
}

TEST(CompileAssets, GraphJsonBytes) {
  Project p;
  // The second document defines "a" after "b" and writes its labels tier first, with one label
  // empty. The expected graph.json lists node a before b, area before tier, the empty label kept
  // as "", and one edge from the upstream a to b.
  p.manifest("m.yaml", asset("b", "  upstreams: [a]") + "---\napiVersion: vesk.dev/v1alpha1\nkind: Asset\n"
                       "metadata:\n  name: a\n  labels: {tier: gold, area: \"\"}\nspec: {}\n");
  ASSERT_TRUE(run(p));
  EXPECT_EQ(read_bytes(p.target() / "graph.json"),
            "{\n  \"nodes\": [\n    {\n      \"name\": \"a\",\n      \"kind\": \"Asset\",\n      \"labels\": {\n"
            "        \"area\": \"\",\n        \"tier\": \"gold\"\n      }\n    },\n    {\n      \"name\": \"b\",\n"
            "      \"kind\": \"Asset\"\n    }\n  ],\n  \"edges\": [\n    {\n      \"from\": \"a\",\n"
            "      \"to\": \"b\"\n    }\n  ]\n}");
}

TEST(CompileAssets, CompiledFilesCarryTheResolvedAsset) {
  Project p;
  // modelName "007" is quoted, so it must come back as the text "007", and the 10m cache TTL keeps
  // its text form.
  p.manifest("m.yaml", kBase + testing::duckdb_connection("k") +
                           asset("orders", "  connection: k\n  modelName: \"007\"\n  evaluateCacheTtl: 10m\n"
                                           "  onDrift:\n    - {conditions: c, sync: s}"));
  const auto r = run(p);
  ASSERT_TRUE(r) << r.error().display();
  const auto a = compiled(p, "orders");
  EXPECT_EQ(a.metadata.name, "orders");
  EXPECT_EQ(a.spec.model_name, "007");
  ASSERT_TRUE(a.spec.evaluate_cache_ttl);
  EXPECT_EQ(a.spec.evaluate_cache_ttl->text(), "10m");
  ASSERT_EQ(a.spec.on_drift.size(), 1u);
  // The compiled file carries the Sync resolved inline under the on-drift entry, not only its
  // name.
  EXPECT_THAT(a.spec.on_drift[0].sync.run.args, ElementsAre("echo", "orders"));
  ASSERT_TRUE(a.connection);
  EXPECT_EQ(a.connection->type_name(), "duckdb");
  EXPECT_EQ(a.connection->name(), "k");
}

// ---- Nothing is written on failure ----------------------------------------------

TEST(CompileAssets, AFailureLeavesTheTargetUntouched) {
  Project p;
  // Files left by an earlier run. The failing compile below must neither remove them nor add
  // good.yaml, so output is all or nothing.
  Project::write(p.target() / "assets" / "keep.yaml", "old");
  Project::write(p.target() / "graph.json", "old graph");
  p.manifest("m.yaml", kBase + asset("good") + asset("bad", "  upstreams: [ghost]"));
  ASSERT_FALSE(run(p));
  EXPECT_THAT(tree_of(p.target()), ElementsAre("assets", "assets/keep.yaml", "graph.json"));
  EXPECT_EQ(read_bytes(p.target() / "graph.json"), "old graph");
}

TEST(CompileAssets, AFailureCreatesNoTargetDirectory) {
  Project p;
  // An asset listing itself as its own upstream is the smallest cycle.
  p.manifest("m.yaml", asset("x", "  upstreams: [x]"));  // a cycle of one
  const auto r = run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "dependency cycle detected involving 'x'");
  EXPECT_FALSE(stdfs::exists(p.target()));
}

TEST(CompileAssets, WritesEachFileByReplacingItNotByRewritingItInPlace) {
  Project p;
  p.manifest("m.yaml", asset("a"));
  ASSERT_TRUE(run(p));
  // A hard link to the old file keeps the old content when the file is replaced.
  const auto file = p.target() / "assets" / "a.yaml";
  const auto old_text = read_bytes(file);
  // A hard link shares the file's inode. If the compiler rewrote a.yaml in place, old-a.yaml would
  // show the new text too; a replacement gives a.yaml a new inode and leaves the link with the old
  // bytes.
  stdfs::create_hard_link(file, p.root() / "old-a.yaml");
  p.manifest("m.yaml", asset("a", "  autoSync: false"));
  ASSERT_TRUE(run(p));
  EXPECT_EQ(read_bytes(p.root() / "old-a.yaml"), old_text);
  EXPECT_THAT(read_bytes(file), HasSubstr("\"autoSync\": false"));
  EXPECT_THAT(tree_of(p.target()), ElementsAre("assets", "assets/a.yaml", "graph.json")) << "no temporary file left";
}

TEST(CompileAssets, AnUnchangedFileIsLeftAsItIs) {
  Project p;
  p.manifest("m.yaml", asset("same") + asset("changes"));
  ASSERT_TRUE(run(p));
  const auto inode = [&](std::string_view file) {
    // info is zeroed, so a failed stat gives inode 0.
    struct stat info {};
    ::stat((p.target() / "assets" / std::string(file)).c_str(), &info);
    return info.st_ino;
  };
  const auto same = inode("same.yaml"), changes = inode("changes.yaml");
  p.manifest("m.yaml", asset("same") + asset("changes", "  autoSync: false"));
  ASSERT_TRUE(run(p));
  // Unchanged bytes keep the same inode, so that file was not rewritten; the changed asset's file
  // was replaced and has a new inode.
  EXPECT_EQ(inode("same.yaml"), same);
  EXPECT_NE(inode("changes.yaml"), changes);
}

TEST(CompileAssets, AnUnwritableTargetIsAnIoErrorWithTheReadPrefix) {
  Project p;
  p.manifest("m.yaml", asset("a"));
  // A regular file sits where the target directory would be, and the error carries the "failed to
  // read assets directory: " prefix.
  Project::write(p.target(), "a file where the target directory should be");
  const auto r = run(p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), StartsWith("failed to read assets directory: "));
}

TEST(CompileAssets, ARecompiledProjectLeavesTheFilesOfRemovedAssets) {
  Project p;
  p.manifest("a.yaml", asset("a"));
  p.manifest("b.yaml", asset("b"));
  ASSERT_TRUE(run(p));
  stdfs::remove(p.resources() / "b.yaml");
  ASSERT_TRUE(run(p));
  // Stale files of removed assets stay in assets/. Without selectors every file is listed, stale b
  // included; with a selector only names in the new graph.json resolve.
  const std::vector<std::string> none, just_a{"a"}, stale{"b"};
  const auto listed = select::resolve_compiled_asset_names(p.target(), none, none);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_THAT(*listed, ElementsAre("a", "b")) << "no selector: every file in assets/";
  const auto selected = select::resolve_compiled_asset_names(p.target(), just_a, none);
  ASSERT_TRUE(selected) << selected.error().display();
  EXPECT_THAT(*selected, ElementsAre("a"));
  const auto gone = select::resolve_compiled_asset_names(p.target(), stale, none);
  ASSERT_FALSE(gone) << "with a selector only the new graph counts";
  EXPECT_EQ(gone.error().display(), "unresolved reference: asset 'asset 'b' not found in graph' not found");
}

// ---- The configuration and the export resources --------------------------------

const std::string kExportConfig = "export:\n  connection: wh\n  dataset: logs\n  interval: 90m\n";

TEST(CompileAssetsConfig, NoProjectDirReadsNoConfiguration) {
  Project p;
  p.manifest("m.yaml", asset("a"));
  Project::write(p.root() / "vesk.yaml", kExportConfig);
  // Run from the project directory: its vesk.yaml is still not read.
  const auto here = stdfs::current_path();
  // The working directory is restored right after run and before any assertion, so a failed ASSERT
  // cannot leave it changed for later tests.
  stdfs::current_path(p.root());
  const auto r = run(p);
  stdfs::current_path(here);
  ASSERT_TRUE(r) << r.error().display();
  // One node and no generated export assets, so vesk.yaml was not read.
  EXPECT_THAT(*r, StartsWith(R"({"edges":0,"nodes":1,)"));
}

TEST(CompileAssetsConfig, ProjectDirWithoutExportSectionOrFileGeneratesNothing) {
  Project p;
  p.manifest("m.yaml", asset("a"));
  // No vesk.yaml exists yet, so this covers the missing file; the write below covers a file
  // without an export section.
  const auto missing = run(p, p.root());
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_THAT(*missing, StartsWith(R"({"edges":0,"nodes":1,)"));
  Project::write(p.root() / "vesk.yaml", "lockTtlSeconds: 10\n");
  const auto no_export = run(p, p.root());
  ASSERT_TRUE(no_export) << no_export.error().display();
  EXPECT_THAT(*no_export, StartsWith(R"({"edges":0,"nodes":1,)"));
}

TEST(CompileAssetsConfig, ABadConfigurationFailsBeforeCompiling) {
  Project p;
  p.manifest("m.yaml", asset("a"));
  // A list where lockTtlSeconds takes a number is a parse error, reported before compiling and
  // before the target is created.
  Project::write(p.root() / "vesk.yaml", "lockTtlSeconds: [1]\n");
  const auto r = run(p, p.root());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), StartsWith("yaml parse error: "));
  EXPECT_FALSE(stdfs::exists(p.target()));
}

TEST(CompileAssetsConfig, ExportGeneratesThreeAssetsWithTheFormattedInterval) {
  Project p;
  p.manifest("m.yaml", asset("a"));
  Project::write(p.root() / "vesk.yaml", kExportConfig);
  const auto r = run(p, p.root());
  ASSERT_TRUE(r) << r.error().display();
  // The user's asset plus three generated export assets makes 4 nodes.
  EXPECT_THAT(*r, StartsWith(R"({"edges":0,"nodes":4,)"));
  const auto a = compiled(p, "vesk-export-sync_logs");
  ASSERT_EQ(a.spec.on_drift.size(), 1u);
  const auto& entry = a.spec.on_drift[0];
  EXPECT_EQ(entry.conditions_ref, "vesk-export-drift");
  const auto& check = std::get<kind::CommandCondition>(entry.conditions.at(0));
  ASSERT_TRUE(check.interval);
  // The 90m interval is formatted as "1h 30m" and keeps 90 × 60 = 5400 seconds.
  EXPECT_EQ(check.interval->text(), "1h 30m");
  EXPECT_EQ(check.interval->secs(), 5400u);
  // The third word of the check command holds the dry-run selection of the generated sync asset.
  EXPECT_THAT(check.run.at(2), HasSubstr("--select sync_logs --dry-run"));
  EXPECT_THAT(entry.sync.run.args, ElementsAre("vesk", "export", "--select", "sync_logs"));
}

// One row of CompileExportClash: a user manifest compiled next to the generated export resources,
// with the expected error text.
struct ExportClash {
  std::string_view label;
  std::string user_document;
  std::string_view error;  // empty: compiles
};
// Makes gtest print the row's label instead of its bytes.
void PrintTo(const ExportClash& c, std::ostream* os) { *os << c.label; }

class CompileExportClash : public ::testing::TestWithParam<ExportClash> {};

TEST_P(CompileExportClash, UserDocumentsMeetTheGeneratedOnes) {
  Project p;
  p.manifest("m.yaml", GetParam().user_document);
  Project::write(p.root() / "vesk.yaml", kExportConfig);
  const auto r = run(p, p.root());
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().display();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), GetParam().error);
    EXPECT_FALSE(stdfs::exists(p.target()));
  }
}

// A user Sync or Conditions that takes a generated name is a duplicate. A user Asset of a
// generated asset's name compiles, and the next test shows how the two merge.
INSTANTIATE_TEST_SUITE_P(
    CompileExportClash, CompileExportClash,
    ::testing::Values(ExportClash{"sync", command_sync("vesk-export"),
                                  "duplicate resource: Sync 'vesk-export' defined more than once"},
                      ExportClash{"conditions", sql_conditions("vesk-export-drift"),
                                  "duplicate resource: Conditions 'vesk-export-drift' defined more than once"},
                      ExportClash{"asset", asset("vesk-export-evaluate_logs"), ""}));

// The user's autoSync and upstreams survive, and onDrift gains the generated entry next to the
// user's own.
TEST(CompileAssetsConfig, AUserAssetOfAGeneratedNameKeepsItsSettingsAndGetsTheEntry) {
  Project p;
  p.manifest("m.yaml", kBase + asset("vesk-export-sync_logs",
                                     "  autoSync: false\n  upstreams: [up]\n  onDrift:\n"
                                     "    - {conditions: c, sync: s, mergePosition: afterOrigin}") +
                           asset("up"));
  Project::write(p.root() / "vesk.yaml", kExportConfig);
  const auto r = run(p, p.root());
  ASSERT_TRUE(r) << r.error().display();
  const auto a = compiled(p, "vesk-export-sync_logs");
  EXPECT_FALSE(a.spec.auto_sync);
  EXPECT_THAT(a.spec.upstreams, ElementsAre("up"));
  ASSERT_EQ(a.spec.on_drift.size(), 2u);
  // The user's entry asks for mergePosition afterOrigin, so the generated entry comes first.
  EXPECT_EQ(a.spec.on_drift[0].conditions_ref, "vesk-export-drift");  // generated entry before an afterOrigin one
  EXPECT_EQ(a.spec.on_drift[1].conditions_ref, "c");
}

// ---- dbt Origins and dbt Cloud -----------------------------------------------------

TEST(CompileDbt, AnOriginsModelsAndSourcesCompileToAssetsThatReadBack) {
  origin::test::FakeDbt dbt;
  const auto dir = dbt.project("shop");
  // Every dbt call gets one manifest: model orders reads source raw.customers, with one test on
  // the model and one on the source.
  dbt.control({{"*", {{"manifest", origin::test::manifest_text(
                                        {origin::test::model("orders", {"source.p.raw.customers"}),
                                         origin::test::test_node("not_null_orders_id", {"model.p.orders"}),
                                         origin::test::test_node("unique_customers_id", {"source.p.raw.customers"})},
                                        {origin::test::source("raw", "customers")})}}}});
  Project p;
  p.manifest("o.yaml", doc("Connection", "dbtc", "  type: dbt\n  profile: prof") +
                           doc("Origin", "shop", "  type: DBT\n  connection: dbtc\n  projectDir: \"" + dir.string() + "\""));
  const auto r = run(p);
  ASSERT_TRUE(r) << r.error().display();
  // The model and the source become two assets, joined by one edge from the source to the model.
  EXPECT_EQ(*r, R"({"edges":1,"nodes":2,"target":")" + p.target().string() + R"("})");
  const std::string d = dir.string();
  // The exact bytes of a compiled asset. Field names are double-quoted, absent values are written
  // null, empty maps are {}, a condition mapping starts on its "-" line, and there is no final
  // newline.
  EXPECT_EQ(read_bytes(p.target() / "assets" / "shop.orders.yaml"),
            "\"apiVersion\": \"vesk.dev/v1alpha1\"\n"
            "\"kind\": \"Asset\"\n"
            "\"metadata\":\n"
            "  \"name\": \"shop.orders\"\n"
            "\"spec\":\n"
            "  \"upstreams\":\n"
            "    - \"shop.raw.customers\"\n"
            "  \"onDrift\":\n"
            "    - \"conditions\":\n"
            "        - \"type\": \"Command\"\n"
            "          \"name\": \"dbt-test-not_null_orders_id\"\n"
            "          \"run\":\n"
            "            - \"dbt\"\n"
            "            - \"test\"\n"
            "            - \"--select\"\n"
            "            - \"not_null_orders_id\"\n"
            "            - \"--project-dir\"\n"
            "            - \"" + d + "\"\n"
            "            - \"--profile\"\n"
            "            - \"prof\"\n"
            "          \"interval\": null\n"
            "          \"env\": {}\n"
            "          \"evaluateCacheTtl\": null\n"
            "      \"conditionsRef\": \"dbt-tests-shop.orders\"\n"
            "      \"sync\":\n"
            "        \"pre\": null\n"
            "        \"run\":\n"
            "          \"type\": \"Command\"\n"
            "          \"args\":\n"
            "            - \"dbt\"\n"
            "            - \"run\"\n"
            "            - \"--select\"\n"
            "            - \"orders\"\n"
            "            - \"--project-dir\"\n"
            "            - \"" + d + "\"\n"
            "            - \"--profile\"\n"
            "            - \"prof\"\n"
            "          \"env\": {}\n"
            "        \"post\": null\n"
            "      \"syncRefName\": \"shop-dbt-run\"\n"
            "  \"autoSync\": true\n"
            "  \"modelName\": \"orders\"\n"
            "\"connection\":\n"
            "  \"type\": \"dbt\"\n"
            "  \"name\": \"dbtc\"\n"
            "  \"profile\": \"prof\"\n"
            "  \"target\": null\n"
            "  \"profilesDir\": null\n"
            "  \"dbtCloudCredentialsFile\": null");
  const auto orders = compiled(p, "shop.orders");
  EXPECT_EQ(orders.spec.model_name, "orders");
  const auto customers = compiled(p, "shop.raw.customers");
  ASSERT_EQ(customers.spec.on_drift.size(), 1u);
  // The source's sync command is the word true. The file quotes it, so it reads back as a text and
  // not as a boolean.
  EXPECT_THAT(customers.spec.on_drift[0].sync.run.args, ElementsAre("true"));  // text, not a boolean
}

TEST(CompileDbt, TwoOriginsWithTestedSourcesCompileWithOneSkipSync) {
  origin::test::FakeDbt dbt;
  const auto a = dbt.project("a");
  const auto b = dbt.project("b");
  // The same test on source raw.c in both projects, with a different schema per project.
  const auto tested = [](const std::string& schema) {
    return nlohmann::json{{"manifest", origin::test::manifest_text(
                                           {origin::test::test_node("t", {"source.p.raw.c"})},
                                           {origin::test::source("raw", "c", {{"schema", schema}})})}};
  };
  // The keys "compile:<dir>" give each project its own manifest.
  dbt.control({{"compile:" + a.string(), tested("a")}, {"compile:" + b.string(), tested("b")}});
  Project p;
  p.manifest("o.yaml", doc("Connection", "dbtc", "  type: dbt\n  profile: prof") +
                           doc("Origin", "a", "  type: DBT\n  connection: dbtc\n  projectDir: \"" + a.string() + "\"") +
                           doc("Origin", "b", "  type: DBT\n  connection: dbtc\n  projectDir: \"" + b.string() + "\""));
  const auto r = run(p);
  ASSERT_TRUE(r) << r.error().display();
  // The tested sources of both Origins point at the same Sync name, and two Origins compile
  // without a duplicate error.
  EXPECT_EQ(compiled(p, "a.raw.c").spec.on_drift.at(0).sync_ref_name, "vesk-skip-sync");
  EXPECT_EQ(compiled(p, "b.raw.c").spec.on_drift.at(0).sync_ref_name, "vesk-skip-sync");

  // A Sync of that name written by the user still collides with the generated one.
  p.manifest("mine.yaml", command_sync("vesk-skip-sync"));
  const auto clash = run(p);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().display(), "duplicate resource: Sync 'vesk-skip-sync' defined more than once");
}

// Stands in for dbt Cloud's job list: answers every request with `reply` and
// keeps the URLs asked for.
class JobsStandIn {
 public:
  // Each request is recorded under the mutex and answered with a copy of reply. seam_ is declared
  // last, so it is built after the mutex and vector its lambda uses and destroyed before them.
  explicit JobsStandIn(http::HttpResult<http::Response> reply)
      : seam_([this, reply = std::move(reply)](const http::Request& request) {
          std::lock_guard lock(mutex_);
          urls_.push_back(request.url);
          return reply;
        }) {}
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  http::ScopedTransport seam_;
};

std::string credentials(std::string_view id) {
  return fmt::format("account-id: {}\naccount-host: cloud.example.com\ntoken-value: dbtc_compile_TOKEN\n", id);
}

TEST(CompileDbt, TheFirstCredentialsFileFetchesJobIdsForDbtAssetsOnly) {
  Project p;
  Project::write(p.root() / "first.yml", credentials("1"));
  Project::write(p.root() / "second.yml", credentials("2"));
  JobsStandIn service(http::Response{
      .status = 200,
      .body = R"({"data": [{"id": 30, "execute_steps": ["dbt run -s orders", "dbt run -s customers"]},
                           {"id": 4, "execute_steps": ["dbt build --select +orders"]}]})"});
  const std::string first = (p.root() / "first.yml").string();
  const std::string second = (p.root() / "second.yml").string();
  p.manifest("m.yaml", doc("Connection", "plain", "  type: dbt\n  profile: p") +
                           doc("Connection", "wh", "  type: duckdb\n  path: wh.duckdb") +
                           doc("Connection", "cloudy", "  type: dbt\n  profile: p\n  dbtCloud: {credentialsFile: " + first + "}") +
                           doc("Connection", "other", "  type: dbt\n  profile: p\n  dbtCloud: {credentialsFile: " + second + "}") +
                           asset("a", "  connection: plain\n  modelName: orders") +
                           asset("b", "  connection: cloudy\n  modelName: orders") +
                           asset("customers", "  connection: other") +
                           asset("duck", "  connection: wh\n  modelName: orders") +
                           asset("loose", "  modelName: orders") +
                           asset("unbuilt", "  connection: cloudy"));
  const auto r = run(p);
  ASSERT_TRUE(r) << r.error().display();
  // Two connections name two credentials files, yet exactly one URL was requested, the first
  // file's.
  EXPECT_EQ(service.urls(), (std::vector<std::string>{"https://cloud.example.com/api/v2/accounts/1/jobs/"}));
  // b's model orders appears in job 30 ("dbt run -s orders") and job 4 ("+orders"), giving {4,
  // 30}. customers, with no modelName, matches only job 30, even though its connection uses the
  // second file. a has no dbt Cloud settings, duck is not dbt, loose has no connection and unbuilt
  // is in no job, so all four have no id set at all.
  EXPECT_EQ(compiled(p, "b").spec.dbt_cloud_job_ids, (JobIdSet{4, 30}));
  EXPECT_EQ(compiled(p, "customers").spec.dbt_cloud_job_ids, (JobIdSet{30}));
  for (const char* none : {"a", "duck", "loose", "unbuilt"}) EXPECT_FALSE(compiled(p, none).spec.dbt_cloud_job_ids) << none;
}

TEST(CompileDbt, AFailedFetchFailsCompilationAndWritesNothing) {
  Project p;
  Project::write(p.root() / "creds.yml", credentials("1"));
  JobsStandIn service(std::unexpected(
      http::HttpError{.kind = http::HttpError::Kind::Status, .status = 500, .text = "http status: 500"}));
  p.manifest("m.yaml", doc("Connection", "cloudy", "  type: dbt\n  profile: p\n  dbtCloud: {credentialsFile: " +
                                                       (p.root() / "creds.yml").string() + "}") +
                           asset("b", "  connection: cloudy"));
  const auto r = run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "dbt Cloud API error: API request failed: http status: 500");
  EXPECT_FALSE(stdfs::exists(p.target()));
}

TEST(CompileDbt, UnreadableCredentialsFailCompilation) {
  Project p;
  JobsStandIn service(http::Response{.status = 200, .body = R"({"data": []})"});
  // /c.yml does not exist. The read fails before any request, which the empty URL list confirms.
  p.manifest("m.yaml", doc("Connection", "cloudy", "  type: dbt\n  profile: p\n  dbtCloud: {credentialsFile: /c.yml}") +
                           asset("b", "  connection: cloudy"));
  const auto r = run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "dbt Cloud API error: failed to read credentials file: /c.yml: No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(p.target()));
  EXPECT_TRUE(service.urls().empty());
}

TEST(CompileDbt, TheAsynchronousPipelineFetchesOnItsPool) {
  Project p;
  Project::write(p.root() / "creds.yml", credentials("5"));
  JobsStandIn service(http::Response{.status = 200, .body = R"({"data": [{"id": 8, "execute_steps": ["dbt run -s b"]}]})"});
  p.manifest("m.yaml", doc("Connection", "cloudy", "  type: dbt\n  profile: p\n  dbtCloud: {credentialsFile: " +
                                                       (p.root() / "creds.yml").string() + "}") +
                           asset("b", "  connection: cloudy"));
  auto runtime = rt::Runtime::create({2, 2});
  ASSERT_TRUE(runtime.has_value());
  const auto out = (*runtime)->block_on(compile_async(p.resources(), p.target(), std::nullopt, (*runtime)->blocking_pool()));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(compiled(p, "b").spec.dbt_cloud_job_ids, (JobIdSet{8}));
  EXPECT_EQ(service.urls().size(), 1u);
}

TEST(CompileDbt, ADbtConnectionWithoutDbtCloudCompiles) {
  Project p;
  p.manifest("m.yaml", doc("Connection", "plain", "  type: dbt\n  profile: p") + asset("a", "  connection: plain"));
  const auto r = run(p);
  ASSERT_TRUE(r) << r.error().display();
  const auto a = compiled(p, "a");
  ASSERT_TRUE(a.connection);
  EXPECT_FALSE(std::get<kind::ResolvedDbt>(*a.connection).dbt_cloud_credentials_file);
  EXPECT_FALSE(a.spec.dbt_cloud_job_ids);
}

TEST(CompileDbt, JobIdsGoToDbtAssetsByModelName) {
  CompileOutput out;
  kind::ResolvedDbt cloudy;
  cloudy.name = "cloudy";
  cloudy.dbt_cloud_credentials_file = "creds.yml";
  kind::ResolvedDbt plain;
  plain.name = "plain";
  // model_name defaults to the asset's name when model is empty, and the connection defaults to
  // the dbt Cloud one named cloudy.
  auto add = [&](std::string name, std::optional<std::string> model,
                 std::optional<kind::ResolvedConnection> connection = std::nullopt) {
    ResolvedAsset a;
    a.metadata.name = name;
    a.model_name = model.value_or(name);
    a.spec.model_name = model;
    a.connection = connection ? std::move(connection) : std::optional<kind::ResolvedConnection>(cloudy);
    out.assets.push_back(a);
  };
  add("shop.orders", "orders");
  add("customers", std::nullopt);
  add("unbuilt", std::nullopt);
  add("plain", "orders", plain);
  add("duck", "orders", kind::ResolvedDuckDb{"wh", "wh.duckdb", std::nullopt});
  // An empty map leaves every asset's ids unset rather than set to an empty set.
  apply_cloud_job_mapping(out, {});
  for (const auto& a : out.assets) EXPECT_FALSE(a.dbt_cloud_job_ids);
  // Ids are matched by model name: shop.orders takes {7, 9} through model orders, and the {99}
  // entry under its asset name goes nowhere. customers takes {1} through its defaulted model name,
  // unbuilt has no entry, and plain and duck are not dbt Cloud connections.
  apply_cloud_job_mapping(out, ModelJobMap{{"orders", {7, 9}}, {"customers", {1}}, {"shop.orders", {99}}});
  EXPECT_EQ(out.assets[0].dbt_cloud_job_ids, (JobIdSet{7, 9}));
  EXPECT_EQ(out.assets[1].dbt_cloud_job_ids, (JobIdSet{1}));
  EXPECT_FALSE(out.assets[2].dbt_cloud_job_ids);
  EXPECT_FALSE(out.assets[3].dbt_cloud_job_ids);
  EXPECT_FALSE(out.assets[4].dbt_cloud_job_ids);
}

// ---- write_output refuses names that leave assets/ ------------------------------

class WriteOutputNames : public ::testing::TestWithParam<std::string> {};

TEST_P(WriteOutputNames, RefusesBeforeWritingAnything) {
  Project p;
  CompileOutput out;
  // A good name comes first, yet the whole write is refused, so even fine.yaml is never written.
  for (std::string name : {std::string("fine"), GetParam()}) {
    ResolvedAsset a;
    a.metadata.name = name;
    a.model_name = name;
    out.assets.push_back(a);
  }
  const auto r = write_output(out, p.target());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type, CompileError::Type::Kind);
  EXPECT_THAT(r.error().display(), StartsWith("invalid spec for kind Asset: metadata.name must not"));
  EXPECT_FALSE(stdfs::exists(p.target()));
  EXPECT_FALSE(stdfs::exists(p.root() / "escaped.yaml"));
}

// The rejected names are path separators of both kinds, the dot names, an empty name, an embedded
// NUL, and 251 bytes, one more than the longest accepted name.
INSTANTIATE_TEST_SUITE_P(WriteOutputNames, WriteOutputNames,
                         ::testing::Values("../escaped", "a/b", "a\\b", "..", ".", "", std::string("x\0y", 3),
                                           std::string(251, 'n')));

TEST(WriteOutputNames, TheLongestNameFits) {
  Project p;
  CompileOutput out;
  ResolvedAsset a;
  // 250 bytes is the longest name accepted, giving a 255-byte file name with ".yaml".
  a.metadata.name = std::string(250, 'n');
  a.model_name = a.metadata.name;
  out.assets.push_back(a);
  const auto r = write_output(out, p.target());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(stdfs::exists(p.target() / "assets" / (a.metadata.name + ".yaml")));
}

// A name too long for the files named after it is refused naming the asset.
TEST(WriteOutputNames, ANameTooLongIsRefusedNamingTheAsset) {
  Project p;
  CompileOutput out;
  ResolvedAsset a;
  // 200 + 51 = 251 bytes, one over the limit; the error must quote the whole name.
  a.metadata.name = std::string(200, 'n') + std::string(51, 'x');
  a.model_name = a.metadata.name;
  out.assets.push_back(a);
  const auto r = write_output(out, p.target());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("'" + a.metadata.name + "'"));
  EXPECT_THAT(r.error().display(), HasSubstr("longer than 250 bytes"));
  EXPECT_FALSE(stdfs::exists(p.target()));
}

// ---- The pipeline on a running runtime ---------------------------------------------

TEST(CompileAsync, RunsOnTheCallersRuntime) {
  Project p;
  p.manifest("m.yaml", kBase + asset_with("a", "c", "s") + asset("b", "  upstreams: [a]"));
  auto runtime = rt::Runtime::create({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  // A successful run gives one edge, a→b, and writes both assets.
  auto r = (*runtime)->block_on(compile_async(p.resources(), p.target(), std::nullopt, (*runtime)->blocking_pool()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->graph.edges.size(), 1u);
  EXPECT_THAT(tree_of(p.target()), ElementsAre("assets", "assets/a.yaml", "assets/b.yaml", "graph.json"));

  // The same runtime runs a failing compile next, into a fresh directory that must not be created.
  p.manifest("m.yaml", asset("b", "  upstreams: [gone]"));
  auto failed = (*runtime)->block_on(compile_async(p.resources(), p.root() / "other", std::nullopt,
                                                   (*runtime)->blocking_pool()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "unresolved reference: Asset 'gone' not found");
  EXPECT_FALSE(stdfs::exists(p.root() / "other"));
}

}  // namespace
}  // namespace vesk::runtime::compile
