/*
 * Exercises manifest_to_resources and dbt_arguments on in-memory dbt manifests, with no dbt
 * process involved. Small builders make model, test, seed and source entries whose unique_id
 * follows the "type.package.name" shape that depends_on lists refer to. manifest() keys each entry
 * by that id, and the lookup helpers find generated Asset, Conditions and Sync resources by name.
 * Each test checks the order of the returned resources, their upstreams and on-drift links, or the
 * generated dbt command lines. A parameterised table fixes the order of the connection flags.
 */
#include "runtime/kind/origin/dbt/convert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::runtime::kind::origin::dbt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// The unique_id is built before name and package are moved from, so reordering these lines would
// read moved-from strings. package defaults to "shop" so references such as "model.shop.orders"
// resolve.
DbtNode model(std::string name, std::vector<std::string> depends = {}, std::string package = "shop") {
  DbtNode n;
  n.unique_id = "model." + package + "." + name;
  n.resource_type = "model";
  n.name = std::move(name);
  n.package_name = std::move(package);
  n.depends_on.nodes = std::move(depends);
  return n;
}

// generic=true attaches test_metadata, which turns the test into a generic test. false leaves it
// unset, giving the singular kind that yields no condition.
DbtNode test(std::string name, std::vector<std::string> depends, bool generic = true) {
  DbtNode n;
  n.unique_id = "test.shop." + name;
  n.resource_type = "test";
  n.name = std::move(name);
  n.package_name = "shop";
  n.depends_on.nodes = std::move(depends);
  if (generic) n.test_metadata = DbtTestMetadata{"not_null", {}};
  return n;
}

// Starts from a model and then rewrites type and id, so other("seed", "s") gets "seed.shop.s". It
// reads n.name because name was already moved into the model.
DbtNode other(std::string type, std::string name) {
  DbtNode n = model(std::move(name));
  n.resource_type = type;
  n.unique_id = type + ".shop." + n.name;
  return n;
}

// The id is "source.shop.<source_name>.<name>". Its asset is expected as
// "<origin>.<source_name>.<name>", e.g. "shop.raw.customers".
DbtSource source(std::string source_name, std::string name, std::vector<std::string> tags = {}) {
  DbtSource s;
  s.unique_id = "source.shop." + source_name + "." + name;
  s.name = std::move(name);
  s.source_name = std::move(source_name);
  s.tags = std::move(tags);
  return s;
}

// insert_or_assign keys each entry by its unique_id, so a later entry with a duplicate id replaces
// the earlier one.
DbtManifest manifest(std::vector<DbtNode> nodes, std::vector<DbtSource> sources = {}) {
  DbtManifest m;
  for (auto& n : nodes) m.nodes.insert_or_assign(n.unique_id, std::move(n));
  for (auto& s : sources) m.sources.insert_or_assign(s.unique_id, std::move(s));
  return m;
}

// The connection is "warehouse" and the project dir is "./shop". The project dir is what appears
// after --project-dir in every expected command.
OriginDbt spec(std::optional<DefaultSync> default_sync = std::nullopt, std::optional<bool> auto_sync = std::nullopt) {
  return OriginDbt{"warehouse", "./shop", std::move(default_sync), auto_sync, {}};
}

// Fields run profiles dir, profile, target (see the table at the end). With only the profile set,
// commands end in "--profile prof" and nothing else.
const DbtCommandSettings kProfileOnly{std::nullopt, std::string("prof"), std::nullopt};

// "Kind name" of every resource, in order.
std::vector<std::string> names(const std::vector<VeskKind>& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(std::string(r.kind_name()) + " " + r.name());
  return out;
}

// On a miss it records a non-fatal failure and returns a static empty AssetKind. This lets the
// caller keep reading fields without holding a dangling reference.
const AssetKind& asset(const std::vector<VeskKind>& resources, std::string_view name) {
  for (const auto& r : resources)
    if (const auto* a = std::get_if<AssetKind>(&r); a && a->metadata.name == name) return *a;
  ADD_FAILURE() << "no Asset " << name;
  static const AssetKind none{};
  return none;
}

// Returns nullptr when absent, so tests can assert that no Conditions was generated.
const ConditionsKind* conditions(const std::vector<VeskKind>& resources, std::string_view name) {
  for (const auto& r : resources)
    if (const auto* c = std::get_if<ConditionsKind>(&r); c && c->metadata.name == name) return c;
  return nullptr;
}

const SyncKind* sync(const std::vector<VeskKind>& resources, std::string_view name) {
  for (const auto& r : resources)
    if (const auto* s = std::get_if<SyncKind>(&r); s && s->metadata.name == name) return s;
  return nullptr;
}

std::vector<std::string> condition_names(const ConditionsKind& c) {
  std::vector<std::string> out;
  for (const auto& d : c.spec.conditions) out.push_back(d.name());
  return out;
}

// Sources come before the syncs and the models. accounts is listed after customers but is expected
// first, and each Conditions precedes the Asset it guards.
TEST(DbtConvert, ProducesResourcesInOrder) {
  // orders depends on a model, a source and a seed. The seed has no asset, so it is dropped from
  // upstreams.
  const auto m = manifest({model("orders", {"model.shop.stg_orders", "source.shop.raw.customers", "seed.shop.s"}),
                           model("stg_orders"), test("not_null_orders_id", {"model.shop.orders"}),
                           test("unique_customers_id", {"source.shop.raw.customers"}), other("seed", "s")},
                          {source("raw", "customers"), source("raw", "accounts")});
  const auto out = manifest_to_resources(m, spec(), "shop", kProfileOnly);
  EXPECT_THAT(names(out), ElementsAre("Asset shop.raw.accounts", "Conditions dbt-tests-shop.raw.customers",
                                      "Asset shop.raw.customers", "Sync vesk-skip-sync", "Sync shop-dbt-run",
                                      "Conditions dbt-tests-shop.orders", "Asset shop.orders",
                                      "Asset shop.stg_orders"));
  const auto& orders = asset(out, "shop.orders");
  EXPECT_EQ(orders.spec.model_name, "orders");
  EXPECT_EQ(orders.spec.connection, "warehouse");
  // spec() leaves auto_sync unset, and the expected value is true.
  EXPECT_TRUE(orders.spec.auto_sync);
  EXPECT_THAT(orders.spec.upstreams, ElementsAre("shop.stg_orders", "shop.raw.customers"));  // the seed dropped
  ASSERT_EQ(orders.spec.on_drift.size(), 1u);
  // The tested model's drift entry pairs its Conditions with the generated run sync at
  // MergePosition::BeforeOrigin.
  EXPECT_EQ(orders.spec.on_drift[0], (OnDriftEntry{"dbt-tests-shop.orders", "shop-dbt-run", {},
                                                   MergePosition::BeforeOrigin}));
  const auto* c = conditions(out, "dbt-tests-shop.orders");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->spec.conditions.size(), 1u);
  const auto& command = std::get<CommandCondition>(c->spec.conditions[0]);
  EXPECT_EQ(command.name, "dbt-test-not_null_orders_id");
  // The command is "dbt test --select <test name>" followed by the same flags dbt_arguments
  // yields.
  EXPECT_THAT(command.run, ElementsAre("dbt", "test", "--select", "not_null_orders_id", "--project-dir", "./shop",
                                       "--profile", "prof"));
  EXPECT_TRUE(command.env.empty());
  EXPECT_FALSE(command.interval);
  EXPECT_FALSE(command.timeout);

  const auto& customers = asset(out, "shop.raw.customers");
  EXPECT_FALSE(customers.spec.model_name);
  EXPECT_THAT(customers.spec.upstreams, IsEmpty());
  ASSERT_EQ(customers.spec.on_drift.size(), 1u);
  // A tested source's drift entry names the skip sync, not the dbt run sync.
  EXPECT_EQ(customers.spec.on_drift[0].sync, "vesk-skip-sync");
  const auto& stg = asset(out, "shop.stg_orders");
  EXPECT_THAT(stg.spec.on_drift, IsEmpty());  // untested: no conditions, no sync
  EXPECT_FALSE(conditions(out, "dbt-tests-shop.stg_orders"));

  const auto* skip = sync(out, "vesk-skip-sync");
  ASSERT_TRUE(skip);
  // The skip sync runs the Unix "true" command, which does nothing and exits 0.
  EXPECT_THAT(skip->spec->run.args, ElementsAre("true"));
  EXPECT_FALSE(skip->spec->pre);
  EXPECT_FALSE(skip->spec->post);
  const auto* run = sync(out, "shop-dbt-run");
  ASSERT_TRUE(run);
  // The "{{ asset.modelName }}" template stays literal in the generated sync.
  EXPECT_THAT(run->spec->run.args, ElementsAre("dbt", "run", "--select", "{{ asset.modelName }}", "--project-dir",
                                               "./shop", "--profile", "prof"));
  EXPECT_TRUE(run->spec->run.env.empty());
  EXPECT_FALSE(run->spec->identity);
  EXPECT_FALSE(run->spec->timeout);
}

// A test depending on two models becomes a condition in both models' Conditions.
TEST(DbtConvert, ATestOnTwoModelsIsAConditionOfBoth) {
  const auto out = manifest_to_resources(
      manifest({model("a"), model("b"), test("relationships_a_b", {"model.shop.a", "model.shop.b"})}), spec(), "o",
      kProfileOnly);
  ASSERT_TRUE(conditions(out, "dbt-tests-o.a"));
  ASSERT_TRUE(conditions(out, "dbt-tests-o.b"));
  EXPECT_THAT(condition_names(*conditions(out, "dbt-tests-o.b")), ElementsAre("dbt-test-relationships_a_b"));
}

// Map keys "1", "2", "3" hold the model, then b2, then a1. The expected condition order follows
// unique ids (a1, then b2), not names or keys.
TEST(DbtConvert, ConditionsAreOrderedByTheTestsUniqueIds) {
  // The node table's keys run the other way round.
  DbtManifest m;
  auto t1 = test("z_first", {"model.shop.a"});
  t1.unique_id = "test.shop.a1";
  auto t2 = test("a_second", {"model.shop.a"});
  t2.unique_id = "test.shop.b2";
  m.nodes.emplace("1", model("a"));
  m.nodes.emplace("2", t2);
  m.nodes.emplace("3", t1);
  const auto out = manifest_to_resources(m, spec(), "o", kProfileOnly);
  ASSERT_TRUE(conditions(out, "dbt-tests-o.a"));
  EXPECT_THAT(condition_names(*conditions(out, "dbt-tests-o.a")), ElementsAre("dbt-test-z_first", "dbt-test-a_second"));
}

// Two packages each have an "orders" model, and both map to the asset "o.orders". The upstream
// counts 0 then 1 show alpha's model before zeta's.
TEST(DbtConvert, ModelsOfEqualNameAreOrderedByUniqueId) {
  DbtManifest m;
  m.nodes.emplace("1", model("orders", {"model.zeta.up"}, "zeta"));
  m.nodes.emplace("2", model("orders", {}, "alpha"));
  m.nodes.emplace("3", model("up", {}, "zeta"));
  const auto out = manifest_to_resources(m, spec(), "o", kProfileOnly);
  std::vector<std::size_t> upstream_counts;
  for (const auto& r : out)
    if (const auto* a = std::get_if<AssetKind>(&r); a && a->metadata.name == "o.orders")
      upstream_counts.push_back(a->spec.upstreams.size());
  EXPECT_THAT(upstream_counts, ElementsAre(0u, 1u));  // model.alpha.orders before model.zeta.orders
}

// Singular tests add no Conditions and no drift entry. A singular test on a source still makes the
// skip sync appear.
TEST(DbtConvert, SingularTestsMakeNoConditionButStillAskForTheSkipSync) {
  const auto out = manifest_to_resources(
      manifest({test("singular", {"source.shop.raw.c"}, false), test("singular_m", {"model.shop.m"}, false),
                model("m")},
               {source("raw", "c")}),
      spec(), "o", kProfileOnly);
  EXPECT_THAT(names(out), ElementsAre("Asset o.raw.c", "Sync vesk-skip-sync", "Sync o-dbt-run", "Asset o.m"));
  EXPECT_THAT(asset(out, "o.raw.c").spec.on_drift, IsEmpty());
}

// A default sync suppresses "o-dbt-run". Its name and `with` map are copied into the drift entry,
// and auto_sync=false passes through.
TEST(DbtConvert, ADefaultSyncReplacesTheGeneratedOne) {
  const DefaultSync mine{"mine", {{"k", "v"}}};
  const auto out = manifest_to_resources(manifest({model("m"), test("t", {"model.shop.m"})}), spec(mine, false),
                                         "o", kProfileOnly);
  EXPECT_FALSE(sync(out, "o-dbt-run"));
  const auto& m = asset(out, "o.m");
  ASSERT_EQ(m.spec.on_drift.size(), 1u);
  EXPECT_EQ(m.spec.on_drift[0].sync, "mine");
  EXPECT_EQ(m.spec.on_drift[0].with, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_FALSE(m.spec.auto_sync);
}

// An empty manifest still yields the run sync. With a default sync it yields nothing at all.
TEST(DbtConvert, AnEmptyManifestYieldsTheRunSyncAlone) {
  EXPECT_THAT(names(manifest_to_resources(DbtManifest{}, spec(), "o", kProfileOnly)), ElementsAre("Sync o-dbt-run"));
  EXPECT_THAT(names(manifest_to_resources(DbtManifest{}, spec(DefaultSync{"x", {}}), "o", kProfileOnly)), IsEmpty());
}

// Each tag becomes label "dbt/<tag>" with an empty value. The repeated "daily" collapses into one
// key.
TEST(DbtConvert, TagsBecomeLabels) {
  auto m = model("m");
  m.tags = {"finance", "daily", "daily"};
  const auto out = manifest_to_resources(manifest({m}, {source("raw", "c", {"pii"})}), spec(), "o", kProfileOnly);
  EXPECT_EQ(asset(out, "o.m").metadata.labels,
            (std::map<std::string, std::string>{{"dbt/daily", ""}, {"dbt/finance", ""}}));
  EXPECT_EQ(asset(out, "o.raw.c").metadata.labels, (std::map<std::string, std::string>{{"dbt/pii", ""}}));
}

// One row pairs the connection settings with the exact flag list expected from dbt_arguments.
struct ArgsCase {
  DbtCommandSettings settings;
  std::vector<std::string> expected;
};

class DbtArguments : public ::testing::TestWithParam<ArgsCase> {};

// --project-dir always comes first, then --profiles-dir, --profile and --target. Unset fields are
// omitted, while an empty profile string is still passed.
TEST_P(DbtArguments, FollowTheProjectDirInFixedOrder) {
  EXPECT_EQ(dbt_arguments(spec(), GetParam().settings), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DbtArguments,
    ::testing::Values(
        ArgsCase{{std::string("/p"), std::string("prof"), std::string("dev")},
                 {"--project-dir", "./shop", "--profiles-dir", "/p", "--profile", "prof", "--target", "dev"}},
        ArgsCase{{std::nullopt, std::string(""), std::nullopt}, {"--project-dir", "./shop", "--profile", ""}},
        ArgsCase{{std::nullopt, std::nullopt, std::nullopt}, {"--project-dir", "./shop"}},
        ArgsCase{{std::nullopt, std::string("p"), std::string("t")},
                 {"--project-dir", "./shop", "--profile", "p", "--target", "t"}}));

}  // namespace
}  // namespace vesk::runtime::kind::origin::dbt
