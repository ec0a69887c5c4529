/*
 * Tests resolve, which turns parsed kind documents into a CompileOutput of resolved assets plus a
 * dependency graph, or into an error whose display text is compared whole. Each test builds YAML
 * text from the testing helpers, parses it with parse and hands the documents to resolve, usually
 * through resolve_text. outcome flattens a result to "ok" or the error text so one string
 * comparison covers both. The cases pin down how repeated names merge or fail, the order in which
 * unresolved references and cycles are reported, what a resolved asset holds, which warnings are
 * logged, and how resolve_connection_by_name finds a Connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/compile/categorize.hpp"
#include "runtime/compile/compile.hpp"
#include "runtime/compile/project.hpp"

namespace vesk::runtime::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::asset;
using testing::asset_with;
using testing::command_sync;
using testing::doc;
using testing::duckdb_connection;
using testing::LogCapture;
using testing::sql_conditions;

// Parses multi-document text into kinds; a parse failure is recorded as a test failure with its
// display text and yields an empty vector, so the caller still runs and reports what resolve makes
// of no documents.
std::vector<kind::VeskKind> parse(const std::string& text) {
  auto docs = kind::parse_kinds(text);
  EXPECT_TRUE(docs) << docs.error().display();
  return docs ? std::move(*docs) : std::vector<kind::VeskKind>{};
}

// Shortcut from text straight to a resolution result.
CompileResult<CompileOutput> resolve_text(const std::string& text) { return resolve(parse(text)); }

// Collapses a result to one comparable string: "ok" on success, otherwise the error's display
// text, which puts several errors on separate lines as the expectations below show.
std::string outcome(const CompileResult<CompileOutput>& r) { return r ? "ok" : r.error().display(); }

// Linear search by metadata name; when no asset matches, the test is failed and a reference to a
// static default-constructed ResolvedAsset is returned, so later field checks read empty values
// instead of a dangling reference.
const ResolvedAsset& asset_named(const CompileOutput& out, std::string_view name) {
  for (const auto& a : out.assets)
    if (a.metadata.name == name) return a;
  ADD_FAILURE() << "no resolved asset " << name;
  static const ResolvedAsset none;
  return none;
}

// Renders each onDrift entry as conditions/sync, e.g. an entry naming Conditions c and Sync s
// becomes "c/s", so entry order can be checked with ElementsAre.
std::vector<std::string> entry_refs(const ResolvedAsset& a) {
  std::vector<std::string> out;
  for (const auto& e : a.on_drift) out.push_back(e.conditions_ref + "/" + e.sync_ref_name);
  return out;
}

// Smallest valid base: one Conditions c and one Sync s for asset_with to refer to.
const std::string kBase = sql_conditions("c") + command_sync("s");

// ---- Repeated names ----------------------------------------------------------------

TEST(ResolveDuplicates, ARepeatedSyncStopsResolutionWithThatErrorAlone) {
  // The text repeats Sync s and also has one asset with a missing Conditions and one with a
  // missing upstream; only the duplicate is reported, so the duplicate check runs first and ends
  // resolution.
  const auto r = resolve_text(kBase + command_sync("s") + asset_with("a", "missing", "s") +
                              asset("b", "  upstreams: [nowhere]"));
  EXPECT_EQ(outcome(r), "duplicate resource: Sync 's' defined more than once");
}

TEST(ResolveDuplicates, EveryRepeatedKindIsCollectedInDocumentOrder) {
  // Connection k, Conditions c and Identity i each appear twice; all three are reported, one per
  // line, in the order their repeats occur in the text.
  const auto r = resolve_text(duckdb_connection("k") + duckdb_connection("k") + kBase + sql_conditions("c") +
                              doc("Identity", "i", "  type: env\n  env: {A: b}") +
                              doc("Identity", "i", "  type: env\n  env: {A: b}"));
  EXPECT_EQ(outcome(r),
            "duplicate resource: Connection 'k' defined more than once\n"
            "duplicate resource: Conditions 'c' defined more than once\n"
            "duplicate resource: Identity 'i' defined more than once");
}

TEST(ResolveDuplicates, SecondAssetMergesThirdIsADuplicate) {
  // Two definitions of one asset merge: the second adds its onDrift entry c/s to the first.
  const auto two = resolve_text(kBase + asset("a") + asset_with("a", "c", "s"));
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_THAT(entry_refs(asset_named(*two, "a")), ElementsAre("c/s"));

  // A third definition of the same asset is an error, so merging allows exactly one repeat.
  const auto three = resolve_text(kBase + asset("a") + asset_with("a", "c", "s") + asset("a"));
  EXPECT_EQ(outcome(three), "duplicate resource: Asset 'a' defined more than once");
}

TEST(ResolveDuplicates, MergeKeepsTheFirstDefinitionAndPlacesTheSecondsEntriesBetween) {
  // The first definition places A before the origin and C after it.
  const std::string first = asset("a",
                                  "  upstreams: [u]\n  onDrift:\n"
                                  "    - {conditions: A, sync: s, mergePosition: beforeOrigin}\n"
                                  "    - {conditions: C, sync: s, mergePosition: afterOrigin}");
  // The second definition sets connection, autoSync and modelName, none of which survive the
  // merge.
  const std::string second = asset("a",
                                   "  connection: k\n  autoSync: false\n  modelName: other\n  onDrift:\n"
                                   "    - {conditions: B, sync: s, mergePosition: afterOrigin}");
  // The merged entries read A, then the second definition's B, then C, so the second's entries
  // land between the first's beforeOrigin and afterOrigin entries; the first's upstreams and
  // default settings are kept.
  const auto r = resolve_text(command_sync("s") + sql_conditions("A", "a1") + sql_conditions("B", "b1") +
                              sql_conditions("C", "c1") + asset("u") + first + second);
  ASSERT_TRUE(r) << r.error().display();
  const auto& a = asset_named(*r, "a");
  EXPECT_THAT(entry_refs(a), ElementsAre("A/s", "B/s", "C/s"));
  EXPECT_FALSE(a.connection.has_value()) << "the second definition's connection is dropped";
  EXPECT_TRUE(a.spec.auto_sync);
  EXPECT_EQ(a.model_name, "a");
  EXPECT_THAT(a.spec.upstreams, ElementsAre("u"));
}

// ---- Unresolved references ------------------------------------------------------

TEST(ResolveReferences, MissingConditionsHidesTheEntrysMissingSync) {
  // Neither the Conditions nc nor the Sync ns exists, yet only the Conditions error is returned:
  // an entry's sync is not checked once its conditions fail.
  const auto r = resolve_text(asset_with("a", "nc", "ns"));
  EXPECT_EQ(outcome(r), "unresolved reference: Conditions 'nc' not found");
}

TEST(ResolveReferences, AnAssetsProblemsComeTogetherInTheirOrder) {
  // One asset with a missing connection, a missing upstream and two entries that each miss one
  // reference; the third entry is valid.
  const auto r = resolve_text(kBase + asset("a",
                                            "  connection: nowhere\n  upstreams: [ghost]\n  onDrift:\n"
                                            "    - {conditions: c, sync: nosync}\n"
                                            "    - {conditions: noconds, sync: s}\n"
                                            "    - {conditions: c, sync: s}"));
  ASSERT_FALSE(r);
  // The result is a Multiple of three parts: the upstream error, a nested Multiple for the
  // entries, then the connection error; display flattens the nesting into four lines in that
  // order.
  ASSERT_EQ(r.error().type, CompileError::Type::Multiple);
  const auto& parts = r.error().errors();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].display(), "unresolved reference: Asset 'ghost' not found");
  EXPECT_EQ(parts[1].type, CompileError::Type::Multiple);  // the entry errors, kept together
  EXPECT_EQ(parts[2].display(), "unresolved reference: Connection 'nowhere' not found");
  EXPECT_EQ(r.error().display(),
            "unresolved reference: Asset 'ghost' not found\n"
            "unresolved reference: Sync 'nosync' not found\n"
            "unresolved reference: Conditions 'noconds' not found\n"
            "unresolved reference: Connection 'nowhere' not found");
}

TEST(ResolveReferences, ThreeAssetsThreeLinesInAssetOrder) {
  // Each of three assets has one problem; the lines follow the assets' document order z, a, m, not
  // their names' alphabetical order.
  const auto r = resolve_text(kBase + asset("z", "  upstreams: [x1]") + asset("a", "  connection: x2") +
                              asset_with("m", "x3", "s"));
  EXPECT_EQ(outcome(r),
            "unresolved reference: Asset 'x1' not found\n"
            "unresolved reference: Connection 'x2' not found\n"
            "unresolved reference: Conditions 'x3' not found");
}

TEST(ResolveReferences, AFailedAssetStillSatisfiesItsDownstreamsUpstreamCheck) {
  // down's upstream broken is declared but fails on its own connection; only that error appears,
  // so an upstream counts as found even when it did not resolve.
  const auto r = resolve_text(kBase + asset("broken", "  connection: nowhere") + asset("down", "  upstreams: [broken]"));
  EXPECT_EQ(outcome(r), "unresolved reference: Connection 'nowhere' not found");
}

TEST(ResolveReferences, DuplicateConditionNamesAcrossEntries) {
  // Two Conditions documents each hold a condition named same; one asset using both in separate
  // entries fails with a Kind error rather than a reference error.
  const auto r = resolve_text(command_sync("s") + sql_conditions("one", "same") + sql_conditions("two", "same") +
                              asset("a", "  onDrift:\n    - {conditions: one, sync: s}\n    - {conditions: two, sync: s}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type, CompileError::Type::Kind);
  EXPECT_EQ(r.error().display(), "invalid spec for kind Asset: on_drift contains duplicate condition name 'same'");
}

TEST(ResolveReferences, IdentitiesOfSyncsAndConnectionsComeFirstThenAssetsThenCycles) {
  // Sync t names its own identity and one per step, all missing.
  const std::string sync_with_identities =
      doc("Sync", "t",
          "  identity: id-own\n  run: {type: Command, args: [x], identity: id-run}\n"
          "  pre: {type: Command, args: [x], identity: id-pre}\n  post: {type: Command, args: [x], identity: id-post}");
  // A Command condition with a missing identity, used below by both p and q.
  const std::string cond_with_identity =
      doc("Conditions", "cmd", "  - type: Command\n    name: c\n    run: [\"true\"]\n    identity: id-cond");
  // Expected order: the Sync's identities as own, run, pre, post, then the Connection's, then one
  // id-cond line for each asset using cmd, and finally one cycle line for each of x and y.
  const auto r = resolve_text(command_sync("s") + sync_with_identities + cond_with_identity +
                              duckdb_connection("k", "\n  identity: id-conn") + asset_with("p", "cmd", "s") +
                              asset_with("q", "cmd", "s") + asset("x", "  upstreams: [y]") +
                              asset("y", "  upstreams: [x]"));
  EXPECT_EQ(outcome(r),
            "unresolved reference: Identity 'id-own' not found\n"
            "unresolved reference: Identity 'id-run' not found\n"
            "unresolved reference: Identity 'id-pre' not found\n"
            "unresolved reference: Identity 'id-post' not found\n"
            "unresolved reference: Identity 'id-conn' not found\n"
            "unresolved reference: Identity 'id-cond' not found\n"
            "unresolved reference: Identity 'id-cond' not found\n"
            "dependency cycle detected involving 'x'\n"
            "dependency cycle detected involving 'y'");
}

// ---- What a resolved asset holds --------------------------------------------------

TEST(ResolveAssets, CopiesConditionsAndSyncWithTemplatesExpanded) {
  // Conditions c holds an SQL condition and a Command condition, both written with placeholders.
  const std::string conds = doc("Conditions", "c",
                                "  - type: SQL\n    name: q\n    query: SELECT '{{ asset.name }}'\n"
                                "  - type: Command\n    name: cmd\n    run: [check, \"{{ asset.modelName }}\", "
                                "\"{{ sync.table }}\"]\n    env: {E: \"{{ asset.name }}\"}");
  const std::string sync = doc("Sync", "s", "  run:\n    type: Command\n    args: [load, \"{{ asset.name }}-{{ sync.table }}\"]");
  // The entry's with map gives sync.table the value raw, and the asset's modelName is stg_orders.
  const auto r = resolve_text(conds + sync +
                              asset("orders", "  modelName: stg_orders\n  onDrift:\n    - conditions: c\n"
                                              "      sync: s\n      with: {table: raw}"));
  ASSERT_TRUE(r) << r.error().display();
  const auto& a = asset_named(*r, "orders");
  EXPECT_EQ(a.model_name, "stg_orders");
  ASSERT_EQ(a.on_drift.size(), 1u);
  const auto& entry = a.on_drift[0];
  // Only the Command condition's run arguments and the Sync's run args are expanded; the SQL query
  // and the command's env keep their placeholders.
  EXPECT_EQ(std::get<kind::SqlCondition>(entry.conditions[0]).query, "SELECT '{{ asset.name }}'");
  const auto& command = std::get<kind::CommandCondition>(entry.conditions[1]);
  EXPECT_THAT(command.run, ElementsAre("check", "stg_orders", "raw"));
  EXPECT_EQ(command.env.at("E"), "{{ asset.name }}");
  // orders-raw shows that asset.name takes the metadata name, not the modelName stg_orders.
  EXPECT_THAT(entry.sync.run.args, ElementsAre("load", "orders-raw"));
  EXPECT_EQ(entry.conditions_ref, "c");
  EXPECT_EQ(entry.sync_ref_name, "s");
}

TEST(ResolveAssets, ModelNameDefaultsToTheNameAndNoConnectionMeansNone) {
  // An asset with no settings at all resolves on its own, with no Conditions or Sync in the text.
  const auto r = resolve_text(asset("plain"));
  ASSERT_TRUE(r) << r.error().display();
  const auto& a = asset_named(*r, "plain");
  EXPECT_EQ(a.model_name, "plain");
  EXPECT_FALSE(a.connection.has_value());
  EXPECT_FALSE(a.dbt_cloud_job_ids.has_value());
}

TEST(ResolveAssets, KeepsAssetListOrderAndBuildsTheGraph) {
  // b and c come before their upstream a in the text; the output keeps text order rather than
  // dependency order, and the graph holds one node per asset and one edge per listed upstream, b's
  // a plus c's b and a.
  const auto r = resolve_text(asset("b", "  upstreams: [a]") + asset("c", "  upstreams: [b, a]") + asset("a"));
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> order;
  for (const auto& a : r->assets) order.push_back(a.metadata.name);
  EXPECT_THAT(order, ElementsAre("b", "c", "a"));
  EXPECT_EQ(r->graph.nodes.size(), 3u);
  EXPECT_EQ(r->graph.edges.size(), 3u);
}

// ---- Warnings ---------------------------------------------------------------------

TEST(ResolveWarnings, IdentityOnDuckDbOrSnowflakeIsWarnedOnceEvenUnused) {
  // LogCapture needs the process's log sink; when another one is installed the events cannot be
  // observed, so the test is skipped.
  if (!LogCapture::available()) GTEST_SKIP() << "another log sink is installed";
  LogCapture capture;
  // Both Connections name Identity creds, but only the Snowflake one is expected to draw the
  // warning, and no asset uses either Connection.
  const std::string snowflake =
      doc("Connection", "snow",
          "  type: snowflake\n  account: a\n  user: u\n  database: d\n  schema: s\n  warehouse: w\n"
          "  privateKeyPath: /k\n  identity: creds");
  const std::string bigquery = doc("Connection", "bq", "  type: bigquery\n  project: p\n  dataset: d\n  identity: creds");
  const auto r = resolve_text(snowflake + bigquery + doc("Identity", "creds", "  type: env\n  env: {A: b}"));
  ASSERT_TRUE(r) << r.error().display();
  const auto warned =
      capture.with_message("identity on DuckDB/Snowflake Connection is not yet supported and will be ignored");
  ASSERT_EQ(warned.size(), 1u);
  // The warning carries the compile target, Warn level, and the connection and identity names as
  // fields.
  EXPECT_EQ(warned[0].target, "vesk_core::runtime::compile");
  EXPECT_EQ(warned[0].level, vesk::log::Level::Warn);
  EXPECT_EQ(testing::field(warned[0], "connection"), "snow");
  EXPECT_EQ(testing::field(warned[0], "identity"), "creds");
}

TEST(ResolveWarnings, MissingIdentityOfAWarnedConnectionAlsoFails) {
  if (!LogCapture::available()) GTEST_SKIP() << "another log sink is installed";
  LogCapture capture;
  // The DuckDB Connection's identity is warned about and, being missing, also reported as an
  // unresolved reference; the warning does not stand in for the check.
  const auto r = resolve_text(duckdb_connection("duck", "\n  identity: ghost"));
  EXPECT_EQ(outcome(r), "unresolved reference: Identity 'ghost' not found");
  EXPECT_EQ(capture.with_message("identity on DuckDB/Snowflake Connection is not yet supported and will be ignored")
                .size(),
            1u);
}

TEST(ResolveWarnings, UnusedMultiModelSyncAndReadinessAreWarned) {
  if (!LogCapture::available()) GTEST_SKIP() << "another log sink is installed";
  LogCapture capture;
  // Sync nightly selects by tag and asset lonely has no onDrift entries; UnorderedElementsAre with
  // two matchers means exactly these two events are logged, in either order.
  const auto r = resolve_text(doc("Sync", "nightly", "  run: {type: Command, args: [dbt, run, -s, \"tag:nightly\"]}") +
                              asset("lonely"));
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) messages.push_back(e.message);
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre(HasSubstr("Sync 'nightly' uses tag-based selector 'tag:nightly'"),
                                                        "Asset 'lonely' has no onDrift entries: it will always be "
                                                        "considered Ready"));
}

// ---- Connections by name ---------------------------------------------------------

struct ConnectionCase {
  std::string_view label;
  std::string spec;             // the Connection's spec lines
  std::string_view lookup;      // the name looked up (the Connection is "conn")
  std::string_view credentials; // dbtCloudCredentialsFile, "-" for none, or "error"
  // Whether the resolved connection is expected to expose an identity env map.
  bool has_env;
};
// Lets gtest print the case label instead of the struct's bytes in failure output.
void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.label; }

class ConnectionByName : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionByName, ResolvesSettingsIdentityAndCredentials) {
  const auto& c = GetParam();
  ConnectionMap connections;
  IdentityMap identities;
  // Builds the name maps from one Connection named conn and one env Identity creds whose value
  // ${X} must come through unexpanded.
  for (auto& d : parse(doc("Connection", "conn", c.spec) + doc("Identity", "creds", "  type: env\n  env: {T: \"${X}\"}"))) {
    if (auto* conn = std::get_if<kind::ConnectionKind>(&d)) connections.emplace(conn->metadata.name, conn->spec);
    if (auto* id = std::get_if<kind::IdentityKind>(&d)) identities.emplace(id->metadata.name, id->spec);
  }
  const auto r = resolve_connection_by_name(c.lookup, connections, identities);
  // The "error" marker means the lookup must fail with an unresolved-reference error naming the
  // spelling that was looked up.
  if (c.credentials == "error") {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unresolved reference: Connection '" + std::string(c.lookup) + "' not found");
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name(), "conn");
  EXPECT_EQ(r->identity_env().has_value(), c.has_env);
  if (c.has_env) EXPECT_EQ(r->identity_env()->at("T"), "${X}") << "references are expanded at use, not here";
  // Only a dbt connection carries a credentials file; for any other type the case must give "-".
  if (const auto* dbt = std::get_if<kind::ResolvedDbt>(&*r)) {
    // value_or turns no file into "-" so the expected string can be compared directly.
    EXPECT_EQ(dbt->dbt_cloud_credentials_file.value_or("-"), c.credentials);
  } else {
    EXPECT_EQ(c.credentials, "-");
  }
}

// Notable cases: an empty dbtCloud block yields the path ~/.dbt/dbt_cloud.yml, a missing identity
// just leaves no env instead of failing, and lookup is case-sensitive, so "Conn" does not find
// conn.
INSTANTIATE_TEST_SUITE_P(
    ConnectionByName, ConnectionByName,
    ::testing::Values(
        ConnectionCase{"dbt without dbtCloud", "  type: dbt\n  profile: p", "conn", "-", false},
        ConnectionCase{"dbt with empty dbtCloud", "  type: dbt\n  profile: p\n  dbtCloud: {}", "conn",
                       "~/.dbt/dbt_cloud.yml", false},
        ConnectionCase{"dbt with credentials file", "  type: dbt\n  profile: p\n  dbtCloud: {credentialsFile: ~/x.yml}",
                       "conn", "~/x.yml", false},
        ConnectionCase{"duckdb with identity", "  type: duckdb\n  path: d\n  identity: creds", "conn", "-", true},
        ConnectionCase{"missing identity gives no env", "  type: duckdb\n  path: d\n  identity: ghost", "conn", "-",
                       false},
        ConnectionCase{"name differing in case", "  type: duckdb\n  path: d", "Conn", "error", false},
        ConnectionCase{"unknown name", "  type: duckdb\n  path: d", "other", "error", false}));

}  // namespace
}  // namespace vesk::runtime::compile
