#include "runtime/ls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/compile/compile.hpp"
#include "runtime/compile/project.hpp"

namespace vesk::runtime::ls {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using compile::testing::asset;
using compile::testing::asset_with;
using compile::testing::command_sync;
using compile::testing::duckdb_connection;
using compile::testing::Project;
using compile::testing::sql_conditions;
namespace stdfs = std::filesystem;

void compile_into(const Project& p) {
  const auto r = compile::compile_assets(p.resources().string(), p.target().string(), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

std::string listing(const Project& p, const std::vector<std::string>& kinds) {
  const auto r = list_resources(p.target(), kinds);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? *r : std::string();
}

// Three assets: two share the connection "wh", the Conditions "checks" and
// the Sync "load"; "b-raw" uses a second connection whose name sorts first
// by bytes ("Zeta" < "wh"); "c-report" has neither connection nor onDrift.
std::string shared_project() {
  return duckdb_connection("wh") + duckdb_connection("Zeta") +
         asset("b-raw",
               "  connection: Zeta\n  onDrift:\n    - conditions: checks\n      sync: load\n"
               "    - conditions: more\n      sync: archive") +
         asset("a-orders", "  connection: wh\n  upstreams: [b-raw]\n  onDrift:\n    - conditions: checks\n      sync: load") +
         asset("c-report", "  autoSync: false\n  upstreams: [a-orders, b-raw]") + sql_conditions("checks", "fresh") +
         sql_conditions("more", "rows") + command_sync("load") + command_sync("archive");
}

TEST(ListResources, ListsEveryKindInItsOrder) {
  Project p;
  p.manifest("all.yaml", shared_project());
  p.manifest("labels.yaml",
             "apiVersion: vesk.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: d-labelled\n"
             "  labels: {team: sales, area: emea}\nspec:\n  connection: wh\n");
  compile_into(p);

  EXPECT_EQ(listing(p, {}),
            R"({"assets":[)"
            R"({"name":"a-orders","upstreams":["b-raw"],"autoSync":true,"onDrift":[{"conditions":"checks","sync":"load"}]},)"
            R"({"name":"b-raw","autoSync":true,"onDrift":[{"conditions":"checks","sync":"load"},)"
            R"({"conditions":"more","sync":"archive"}]},)"
            R"({"name":"c-report","upstreams":["a-orders","b-raw"],"autoSync":false,"onDrift":[]},)"
            R"({"name":"d-labelled","labels":{"area":"emea","team":"sales"},"autoSync":true,"onDrift":[]}],)"
            R"("connections":[{"name":"Zeta"},{"name":"wh"}],)"
            R"("conditions":[{"name":"checks","conditionNames":["fresh"]},{"name":"more","conditionNames":["rows"]}],)"
            R"("syncs":[{"name":"archive"},{"name":"load"}]})");
}

// ---- The kind filter ------------------------------------------------------------

struct KindCase {
  std::string_view name;
  std::vector<std::string> kinds;
  std::optional<KindSelection> selection;  // nullopt: refused
  std::string refused_entry = {};
};

class ListResourcesKindFilter : public ::testing::TestWithParam<KindCase> {};

TEST_P(ListResourcesKindFilter, SelectsOrRefusesBeforeAnyRead) {
  const auto& c = GetParam();
  const auto r = parse_kind_filter(c.kinds);
  if (c.selection) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, *c.selection);
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().type, compile::CompileError::Type::InvalidKindFilter);
  const std::string text =
      "invalid kind filter: '" + c.refused_entry + "'. Valid values: Asset, Connection, Conditions, Sync";
  EXPECT_EQ(r.error().display(), text);
  // The whole call refuses it the same way, before looking at the (missing) target.
  const auto whole = list_resources("/nonexistent/vesk-target", c.kinds);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind(), LsError::Kind::Compile);
  EXPECT_EQ(whole.error().display(), text);
}

INSTANTIATE_TEST_SUITE_P(
    ListResourcesKindFilter, ListResourcesKindFilter,
    ::testing::Values(
        KindCase{"Empty", {}, KindSelection{true, true, true, true}},
        KindCase{"AssetAndUpperSync", {"Asset", "SYNC"}, KindSelection{true, false, false, true}},
        KindCase{"MixedCaseRepeats", {"CoNdItIoNs", "conditions", "Connection"}, KindSelection{false, true, true, false}},
        KindCase{"Plural", {"assets"}, std::nullopt, "assets"},
        KindCase{"FirstBadEntryAsGiven", {"Asset", "Bogus", "other"}, std::nullopt, "Bogus"},
        KindCase{"EmptyEntry", {"sync", ""}, std::nullopt, ""},
        KindCase{"Padded", {" asset"}, std::nullopt, " asset"},
        // Non-ASCII letters never lower to a kind name: U+0130 lowers to
        // "i" + U+0307, U+017F (long s) is already lower case, U+212A (Kelvin)
        // lowers to "k", which no kind name holds.
        KindCase{"DottedCapitalI", {"COND\xC4\xB0TIONS"}, std::nullopt, "COND\xC4\xB0TIONS"},
        KindCase{"LongS", {"\xC5\xBFync"}, std::nullopt, "\xC5\xBFync"},
        KindCase{"KelvinSign", {"\xE2\x84\xAAsset"}, std::nullopt, "\xE2\x84\xAAsset"},
        KindCase{"FullwidthA", {"\xEF\xBC\xA1sset"}, std::nullopt, "\xEF\xBC\xA1sset"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListResources, FilteredKindsKeepTheirKeysEmpty) {
  Project p;
  p.manifest("all.yaml", shared_project());
  compile_into(p);
  const std::string out = listing(p, {"Asset", "SYNC"});
  EXPECT_THAT(out, StartsWith(R"({"assets":[{"name":"a-orders",)"));
  EXPECT_THAT(out, HasSubstr(R"(],"connections":[],"conditions":[],"syncs":[{"name":"archive"},{"name":"load"}]})"));
  EXPECT_EQ(listing(p, {"connection"}), R"({"assets":[],"connections":[{"name":"Zeta"},{"name":"wh"}],)"
                                        R"("conditions":[],"syncs":[]})");
}

// ---- Stale files and the order of Conditions lists --------------------------------

TEST(ListResources, StaleFileIsListedAndALaterConditionsListReplacesAnEarlierOne) {
  Project p;
  p.manifest("all.yaml", asset_with("a-old", "checks", "load") + sql_conditions("checks", "first") + command_sync("load"));
  compile_into(p);
  // The next compilation no longer has "a-old", and "checks" now holds another condition.
  p.manifest("all.yaml", asset_with("b-new", "checks", "load") + sql_conditions("checks", "second") + command_sync("load"));
  compile_into(p);
  ASSERT_TRUE(stdfs::exists(p.target() / "assets" / "a-old.yaml"));

  EXPECT_EQ(listing(p, {"asset", "conditions"}),
            R"({"assets":[{"name":"a-old","autoSync":true,"onDrift":[{"conditions":"checks","sync":"load"}]},)"
            R"({"name":"b-new","autoSync":true,"onDrift":[{"conditions":"checks","sync":"load"}]}],)"
            R"("connections":[],"conditions":[{"name":"checks","conditionNames":["second"]}],"syncs":[]})");
}

// ---- Failures --------------------------------------------------------------------

TEST(ListResources, MissingGraphFailsEvenWithAssetFiles) {
  Project p;
  p.manifest("all.yaml", shared_project());
  compile_into(p);
  stdfs::remove(p.target() / "graph.json");
  const auto r = list_resources(p.target(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), LsError::Kind::Compile);
  EXPECT_THAT(r.error().display(), StartsWith("failed to read assets directory: "));
}

TEST(ListResources, EveryAssetIsParsedWhateverTheFilter) {
  Project p;
  p.manifest("all.yaml", shared_project());
  compile_into(p);
  Project::write(p.target() / "assets" / "zz-broken.yaml", "apiVersion: vesk.dev/v1alpha1\nmetadata: {name: x}\n");
  for (const std::vector<std::string>& kinds : {std::vector<std::string>{}, std::vector<std::string>{"connection"}}) {
    const auto r = list_resources(p.target(), kinds);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LsError::Kind::ParseCompiledAsset);
    EXPECT_EQ(r.error().display(), "failed to parse compiled asset: missing field `spec` at line 1 column 1");
  }
}

TEST(ListResources, WrongShapeNamesTheExpectedRecord) {
  Project p;
  p.manifest("all.yaml", asset("a"));
  compile_into(p);
  Project::write(p.target() / "assets" / "a.yaml", "- just\n- a list\n");
  const auto r = list_resources(p.target(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().display(), StartsWith("failed to parse compiled asset: invalid type: sequence, expected "
                                              "struct CompiledAsset"));
}

TEST(ListResources, EmptyTargetListsNothing) {
  Project p;
  p.manifest("all.yaml", asset("a"));
  compile_into(p);
  stdfs::remove(p.target() / "assets" / "a.yaml");
  EXPECT_EQ(listing(p, {}), R"({"assets":[],"connections":[],"conditions":[],"syncs":[]})");
}

}  // namespace
}  // namespace vesk::runtime::ls
