/*
 * Exercises generate, which expands DBT Origins in parsed resource text by running dbt compile and
 * reading the manifest it writes. The FakeDbt helper records each call's argv, cwd and env. It
 * answers from a control table keyed by "*" or "compile:<project dir>", whose replies can write a
 * manifest, set an exit code, emit output or delete the manifest. Tests cover compile argument
 * order, the child's environment, error messages and pipe draining. They also cover run_dbt_debug,
 * the validation of generated names, and mesh rewriting, where a source reading another Origin's
 * model relation is replaced by that model.
 */
#include "runtime/kind/origin/dbt/expand.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/kind/origin/dbt/fake_dbt.hpp"

namespace vesk::runtime::kind::origin::dbt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::FakeDbt;
using test::Json;
using test::manifest_text;
namespace stdfs = std::filesystem;

// Each document starts with "---" so several can be concatenated into one multi-document text. The
// name is double-quoted.
std::string doc(std::string_view kind, std::string_view name, std::string_view spec) {
  return "---\napiVersion: vesk.dev/v1alpha1\nkind: " + std::string(kind) + "\nmetadata:\n  name: \"" +
         std::string(name) + "\"\nspec:\n" + std::string(spec) + "\n";
}

// `more` is appended raw, so it must already be indented two spaces and end its own lines, like
// the env blocks below.
std::string origin(std::string_view name, const stdfs::path& dir, std::string_view connection = "dbtc",
                   std::string_view more = "") {
  return doc("Origin", name,
             "  type: DBT\n  connection: " + std::string(connection) + "\n  projectDir: \"" + dir.string() + "\"\n" +
                 std::string(more));
}

// This is the dbt connection that origin() uses by default. Its profile "prof" is what shows up in
// compile argv.
const std::string kDbtConnection = doc("Connection", "dbtc", "  type: dbt\n  profile: prof");

// A parse failure is recorded as non-fatal and yields an empty list, so the test goes on to fail
// at its own assertions.
std::vector<VeskKind> resources(const std::string& text) {
  auto parsed = parse_kinds(text);
  EXPECT_TRUE(parsed) << parsed.error().display();
  return parsed ? std::move(*parsed) : std::vector<VeskKind>{};
}

std::vector<std::string> names(const std::vector<VeskKind>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(std::string(r.kind_name()) + " " + r.name());
  return out;
}

const AssetKind* asset(const std::vector<VeskKind>& list, std::string_view name) {
  for (const auto& r : list)
    if (const auto* a = std::get_if<AssetKind>(&r); a && a->metadata.name == name) return a;
  return nullptr;
}

// The recorded argv starts at the subcommand ("compile" or "debug"), not at the program name.
std::vector<std::string> argv_of(const Json& call) { return call["argv"].get<std::vector<std::string>>(); }

// A project whose compile writes a manifest of one tested model.
Json writes(const std::string& text) { return {{"manifest", text}}; }
// The test helpers build ids under package "p", so the test references "model.p.orders".
const std::string kOneModel =
    manifest_text({test::model("orders"), test::test_node("not_null_orders_id", {"model.p.orders"})});

// With no Origin present, dbt is never called and the other resources come back in their input
// order.
TEST(DbtExpand, WithoutOriginsNothingRuns) {
  FakeDbt dbt;
  dbt.control({{"*", writes(kOneModel)}});
  auto list = resources(kDbtConnection + doc("Asset", "a", "  autoSync: true"));
  const auto out = generate(std::move(list));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_THAT(names(*out), ElementsAre("Connection dbtc", "Asset a"));
  EXPECT_THAT(dbt.calls(), IsEmpty());
}

// Compile passes profile, target, then profiles dir. The generated run sync instead uses
// dbt_arguments order (profiles dir before profile). Both orders are asserted.
TEST(DbtExpand, CompileArgumentsAndGeneratedArgumentsKeepTheirOwnOrders) {
  FakeDbt dbt;
  const auto dir = dbt.project("shop");
  dbt.control({{"*", writes(kOneModel)}});
  const auto out = generate(resources(
      doc("Connection", "dbtc", "  type: dbt\n  profile: prof\n  target: dev\n  profilesDir: /pd") + origin("shop", dir)));
  ASSERT_TRUE(out) << out.error().display();
  const auto calls = dbt.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(argv_of(calls[0]), ElementsAre("compile", "--project-dir", dir.string(), "--profile", "prof", "--target",
                                             "dev", "--profiles-dir", "/pd"));
  // dbt runs in the test process's working directory, not in the project dir.
  EXPECT_EQ(calls[0]["cwd"], stdfs::current_path().string());
  EXPECT_THAT(names(*out), ElementsAre("Connection dbtc", "Origin shop", "Sync shop-dbt-run",
                                       "Conditions dbt-tests-shop.orders", "Asset shop.orders"));
  // Index 2 is the run sync, per the order asserted just above.
  const auto& run = *std::get<SyncKind>((*out)[2]).spec;
  EXPECT_THAT(run.run.args, ElementsAre("dbt", "run", "--select", "{{ asset.modelName }}", "--project-dir",
                                        dir.string(), "--profiles-dir", "/pd", "--profile", "prof", "--target", "dev"));
}

// A non-dbt connection ("duck") and a connection that does not exist ("nothing") both end up with
// "--profile" and an empty string.
TEST(DbtExpand, AnOriginWithoutADbtConnectionPassesAnEmptyProfile) {
  FakeDbt dbt;
  const auto dir = dbt.project("shop");
  const auto other = dbt.project("other");
  dbt.control({{"compile:" + dir.string(), writes(kOneModel)},
               {"compile:" + other.string(), writes(manifest_text({}))}});
  const auto out = generate(resources(doc("Connection", "duck", "  type: duckdb\n  path: /tmp/x.duckdb") +
                                      origin("a", dir, "duck") + origin("b", other, "nothing")));
  ASSERT_TRUE(out) << out.error().display();
  const auto calls = dbt.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(argv_of(calls[0]), ElementsAre("compile", "--project-dir", dir.string(), "--profile", ""));
  EXPECT_THAT(argv_of(calls[1]), ElementsAre("compile", "--project-dir", other.string(), "--profile", ""));
  // Index 3 follows Connection, Origin a and Origin b.
  const auto* sync = std::get_if<SyncKind>(&(*out)[3]);
  ASSERT_TRUE(sync);
  EXPECT_THAT(sync->spec->run.args, ElementsAre("dbt", "run", "--select", "{{ asset.modelName }}", "--project-dir",
                                                dir.string(), "--profile", ""));
}

// The inherited process environment holds extra names such as a secret and DBT_PROFILES_DIR, and
// none of them may reach the child.
TEST(DbtExpand, TheChildGetsOnlyTheInheritedNamesAndTheOriginsEnv) {
  FakeDbt dbt;
  const auto dir = dbt.project("shop");
  dbt.control({{"*", writes(kOneModel)}});
  dbt.env().set("VESK_TEST_SECRET", "hidden");
  dbt.env().set("DBT_PROFILES_DIR", "/elsewhere");
  dbt.env().set("TZ", "UTC");
  dbt.env().set("HOME", "/home/tester");
  const auto out = generate(resources(kDbtConnection +
                                      origin("shop", dir, "dbtc", "  env:\n    EXTRA: \"${HOME}/x\"\n    TZ: Europe/Paris")));
  ASSERT_TRUE(out) << out.error().display();
  const auto calls = dbt.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::set<std::string> allowed{"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR",
                                      "EXTRA"};
  // Only the listed inherited names plus the Origin's own env keys may appear. The Origin's TZ
  // overrides the inherited one, and ${HOME} expands from the process environment.
  for (const auto& [name, _] : calls[0]["env"].items()) EXPECT_TRUE(allowed.contains(name)) << name;
  EXPECT_EQ(calls[0]["env"]["EXTRA"], "/home/tester/x");
  EXPECT_EQ(calls[0]["env"]["TZ"], "Europe/Paris");
  EXPECT_EQ(calls[0]["env"]["HOME"], "/home/tester");
  // The expected PATH is the helper's bin directory followed by /usr/bin:/bin.
  EXPECT_EQ(calls[0]["env"]["PATH"], dbt.bin().string() + ":/usr/bin:/bin");
}

// The process PATH does not include the helper's bin. dbt is found only because the Origin's env
// PATH names it, and the child gets exactly that value.
TEST(DbtExpand, ThePathOfTheOriginsEnvFindsDbt) {
  FakeDbt dbt(/*on_path=*/false);
  dbt.env().set("PATH", "/nonexistent:/usr/bin:/bin");
  const auto dir = dbt.project("shop");
  dbt.control({{"*", writes(kOneModel)}});
  const auto out = generate(
      resources(kDbtConnection + origin("shop", dir, "dbtc", "  env:\n    PATH: \"" + dbt.bin().string() + "\"")));
  ASSERT_TRUE(out) << out.error().display();
  const auto calls = dbt.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["env"]["PATH"], dbt.bin().string());
}

// An unresolved ${...} reference aborts expansion before any dbt call is made.
TEST(DbtExpand, AnUndefinedReferenceFailsBeforeDbtRuns) {
  FakeDbt dbt;
  dbt.env().unset("VESK_TEST_UNDEFINED");
  const auto out = generate(resources(
      kDbtConnection + origin("shop", dbt.project("shop"), "dbtc", "  env:\n    X: \"${VESK_TEST_UNDEFINED}\"")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "origin expansion failed: env resolution error: undefined environment variable 'VESK_TEST_UNDEFINED' "
            "referenced in ${...} template");
  EXPECT_THAT(dbt.calls(), IsEmpty());
}

// On failure only standard error appears, trimmed of surrounding whitespace. Standard output
// ("noise") is left out.
TEST(DbtExpand, AFailingCompileShowsItsTrimmedStandardError) {
  FakeDbt dbt;
  dbt.control({{"*", {{"exit", 2}, {"stderr", "\n  boom \n"}, {"stdout", "noise"}}}});
  const auto out = generate(resources(kDbtConnection + origin("shop", dbt.project("shop"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "origin expansion failed: dbt compile exited with exit status: 2: boom");
}

// Exit 0 with the manifest deleted gives an Io error. The message names <project
// dir>/target/manifest.json.
TEST(DbtExpand, ASuccessfulCompileWithoutAManifestIsAnIoError) {
  FakeDbt dbt;
  const auto dir = dbt.project("shop");
  dbt.control({{"*", {{"remove_manifest", true}}}});
  const auto out = generate(resources(kDbtConnection + origin("shop", dir)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().type, CompileError::Type::Io);
  EXPECT_EQ(out.error().display(), "failed to read assets directory: failed to read " +
                                       (dir / "target" / "manifest.json").string() +
                                       ": No such file or directory (os error 2)");
}

// Origins compile in document order. The first Origin's success does not hide the second one's
// failure, and both calls are recorded.
TEST(DbtExpand, TheSecondOriginsFailureIsReturnedAfterTheFirstCompiled) {
  FakeDbt dbt;
  const auto a = dbt.project("a");
  const auto b = dbt.project("b");
  dbt.control({{"compile:" + a.string(), writes(kOneModel)},
               {"compile:" + b.string(), {{"exit", 1}, {"stderr", "second"}}}});
  const auto out = generate(resources(kDbtConnection + origin("a", a) + origin("b", b)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "origin expansion failed: dbt compile exited with exit status: 1: second");
  const auto calls = dbt.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(argv_of(calls[0])[2], a.string());
  EXPECT_EQ(argv_of(calls[1])[2], b.string());
}

// Each call writes 2 MiB to both stdout and stderr, more than a pipe buffer usually holds. If the
// pipes were not drained concurrently, the child would block.
TEST(DbtExpand, TwoMebibytesOnEachPipeNeitherStallNorLeak) {
  FakeDbt dbt;
  constexpr int kTwoMiB = 2 * 1024 * 1024;
  const auto a = dbt.project("a");
  const auto b = dbt.project("b");
  Json ok = writes(kOneModel);
  ok["stdout_bytes"] = kTwoMiB;
  ok["stderr_bytes"] = kTwoMiB;
  dbt.control({{"compile:" + a.string(), ok},
               {"compile:" + b.string(), {{"exit", 3}, {"stdout_bytes", kTwoMiB}, {"stderr_bytes", kTwoMiB}}}});
  const auto good = generate(resources(kDbtConnection + origin("a", a)));
  // The printed error is cut to 200 characters so a 2 MiB message does not flood the log.
  ASSERT_TRUE(good) << good.error().display().substr(0, 200);
  EXPECT_TRUE(asset(*good, "a.orders"));
  const auto bad = generate(resources(kDbtConnection + origin("b", b)));
  ASSERT_FALSE(bad);
  const std::string prefix = "origin expansion failed: dbt compile exited with exit status: 3: ";
  // The whole 2 MiB of stderr is kept in the error, untruncated.
  EXPECT_EQ(bad.error().display(), prefix + std::string(kTwoMiB, 'x'));
}

// A table row chooses how dbt fails to start: deleted, or present but without execute permission.
struct StartFailure {
  std::string_view label;
  bool present;  // a `dbt` file exists, but may not be executed
};

class DbtCannotStart : public ::testing::TestWithParam<StartFailure> {};

// generate reports the OS error text. run_dbt_debug reports "dbt command not found" with no
// output, whichever way the start failed.
TEST_P(DbtCannotStart, CompileAndDebugFail) {
  FakeDbt dbt;
  if (GetParam().present) ::chmod(dbt.program().c_str(), 0644);
  else stdfs::remove(dbt.program());
  const auto out = generate(resources(kDbtConnection + origin("shop", dbt.project("shop"))));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().display(), ::testing::StartsWith("origin expansion failed: failed to execute dbt: "));
  EXPECT_THAT(out.error().display(), HasSubstr(GetParam().present ? "Permission denied" : "No such file"));
  const auto debug = run_dbt_debug("p", "prof", std::nullopt);
  ASSERT_FALSE(debug);
  EXPECT_FALSE(debug.error().output);
  EXPECT_EQ(debug.error().display(), "dbt command not found");
}

INSTANTIATE_TEST_SUITE_P(Table, DbtCannotStart,
                         ::testing::Values(StartFailure{"missing", false}, StartFailure{"not_executable", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Unlike compile, debug inherits the whole environment, including the secret, and never passes a
// profiles dir. Target is added only when given.
TEST(DbtDebug, InheritsTheWholeEnvironmentAndPassesNoProfilesDir) {
  FakeDbt dbt;
  dbt.control({{"*", {{"stdout", "All checks passed!"}}}});
  dbt.env().set("VESK_TEST_SECRET", "seen");
  ASSERT_TRUE(run_dbt_debug("proj", "prof", std::nullopt));
  ASSERT_TRUE(run_dbt_debug("proj", "prof", std::string("dev")));
  const auto calls = dbt.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(argv_of(calls[0]), ElementsAre("debug", "--project-dir", "proj", "--profile", "prof"));
  EXPECT_THAT(argv_of(calls[1]), ElementsAre("debug", "--project-dir", "proj", "--profile", "prof", "--target", "dev"));
  EXPECT_EQ(calls[0]["env"]["VESK_TEST_SECRET"], "seen");
  EXPECT_EQ(calls[0]["cwd"], stdfs::current_path().string());
}

// Debug failures carry trimmed standard output and ignore stderr, the reverse of compile.
TEST(DbtDebug, AFailureCarriesTheTrimmedStandardOutput) {
  FakeDbt dbt;
  dbt.control({{"*", {{"exit", 1}, {"stdout", "\n Could not find profile named 'x'\n\n"}, {"stderr", "ignored"}}}});
  const auto debug = run_dbt_debug("proj", "x", std::nullopt);
  ASSERT_FALSE(debug);
  EXPECT_EQ(debug.error().display(), "dbt debug failed: Could not find profile named 'x'");
}

// ---- Names, manifests, the skip sync -------------------------------------------

struct BadName {
  // The row holds the dbt model name to feed in and the full error expected for it.
  std::string_view label;
  std::string model_name;
  std::string message;
};

class DbtGeneratedNames : public ::testing::TestWithParam<BadName> {};

// The origin prefix gives asset name "shop.<model name>", which the name rules must reject.
TEST_P(DbtGeneratedNames, MustFollowTheNameRules) {
  FakeDbt dbt;
  dbt.control({{"*", writes(manifest_text({test::model(GetParam().model_name)}))}});
  const auto out = generate(resources(kDbtConnection + origin("shop", dbt.project("shop"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), GetParam().message);
}

// ".x" becomes "shop..x", which contains "..". The NUL byte appears escaped as "\0" in the
// message.
INSTANTIATE_TEST_SUITE_P(
    Table, DbtGeneratedNames,
    ::testing::Values(
        BadName{"slash", "a/b",
                "origin expansion failed: Origin 'shop' generates an invalid name 'shop.a/b': metadata.name must not "
                "contain path separators, '..', or SQL metacharacters ('`)"},
        BadName{"dots", ".x",
                "origin expansion failed: Origin 'shop' generates an invalid name 'shop..x': metadata.name must not "
                "contain path separators, '..', or SQL metacharacters ('`)"},
        BadName{"quote", "o'k",
                "origin expansion failed: Origin 'shop' generates an invalid name 'shop.o'k': metadata.name must not "
                "contain path separators, '..', or SQL metacharacters ('`)"},
        BadName{"nul", std::string("a\0b", 3),
                "origin expansion failed: Origin 'shop' generates an invalid name 'shop.a\\0b': metadata.name must "
                "not contain path separators, '..', or SQL metacharacters ('`)"}),
    [](const auto& info) { return std::string(info.param.label); });

// A manifest without "nodes" is a parse error naming the missing field and its position.
TEST(DbtExpand, AnInvalidManifestIsAParseError) {
  FakeDbt dbt;
  dbt.control({{"*", writes("{\n  \"sources\": {}\n}")}});
  const auto out = generate(resources(kDbtConnection + origin("shop", dbt.project("shop"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "manifest.json parse error: missing field `nodes` at line 1 column 1");
}

// Both Origins test a source. The skip sync is emitted once, after the first Origin's source
// asset, while each Origin still gets its own run sync.
TEST(DbtExpand, TestedSourcesOfTwoOriginsShareOneSkipSync) {
  FakeDbt dbt;
  const std::string tested_source =
      manifest_text({test::test_node("t", {"source.p.raw.c"})}, {test::source("raw", "c")});
  dbt.control({{"*", writes(tested_source)}});
  const auto out =
      generate(resources(kDbtConnection + origin("a", dbt.project("a")) + origin("b", dbt.project("b"))));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_THAT(names(*out), ElementsAre("Connection dbtc", "Origin a", "Origin b", "Conditions dbt-tests-a.raw.c",
                                       "Asset a.raw.c", "Sync vesk-skip-sync", "Sync a-dbt-run",
                                       "Conditions dbt-tests-b.raw.c", "Asset b.raw.c", "Sync b-dbt-run"));
}

// ---- The mesh ---------------------------------------------------------------------

TEST(DbtMesh, ASourceReadingAnotherOriginsModelBecomesThatModel) {
  // In mart, the source shop.ORDERS_OUT names the same database, schema and identifier as shop's
  // orders model once letter case is ignored (alias Orders_Out). It is therefore dropped, and
  // references to it, including those from the hand-written "mine" Asset, become "shop.orders".
  // The source's Conditions is still generated under the source's name.
  FakeDbt dbt;
  const auto shop = dbt.project("shop");
  const auto mart = dbt.project("mart");
  Json orders = test::model("orders", {}, {{"database", "DB"}, {"schema", "Main"}, {"alias", "Orders_Out"}});
  dbt.control(
      {{"compile:" + shop.string(), writes(manifest_text({orders}))},
       {"compile:" + mart.string(),
        writes(manifest_text({test::model("report", {"source.p.shop.ORDERS_OUT"}),
                              test::test_node("src_test", {"source.p.shop.ORDERS_OUT"})},
                             {test::source("shop", "ORDERS_OUT", {{"database", "db"}, {"schema", "MAIN"}}),
                              test::source("raw", "own", {{"identifier", "report"}, {"schema", "main"}})}))}});
  const auto out = generate(resources(kDbtConnection + origin("shop", shop) + origin("mart", mart) +
                                      doc("Asset", "mine", "  upstreams: [mart.shop.ORDERS_OUT, other]")));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(asset(*out, "mart.shop.ORDERS_OUT"));
  EXPECT_TRUE(asset(*out, "mart.raw.own"));  // its relation is its own Origin's model
  ASSERT_TRUE(asset(*out, "mart.report"));
  EXPECT_THAT(asset(*out, "mart.report")->spec.upstreams, ElementsAre("shop.orders"));
  ASSERT_TRUE(asset(*out, "mine"));
  EXPECT_THAT(asset(*out, "mine")->spec.upstreams, ElementsAre("shop.orders", "other"));
  EXPECT_THAT(names(*out), ::testing::Contains("Conditions dbt-tests-mart.shop.ORDERS_OUT"));
}

// straße vs STRAßE and ÉTÉ vs été must compare equal for the source to be replaced by the model,
// so the match folds Unicode case.
TEST(DbtMesh, UnicodeLetterCaseIsIgnored) {
  FakeDbt dbt;
  const auto a = dbt.project("a");
  const auto b = dbt.project("b");
  dbt.control({{"compile:" + a.string(), writes(manifest_text({test::model("straße", {}, {{"schema", "ÉTÉ"}})}))},
               {"compile:" + b.string(),
                writes(manifest_text({}, {test::source("s", "STRASSE", {{"identifier", "STRAßE"}, {"schema", "été"}})}))}});
  const auto out = generate(resources(kDbtConnection + origin("a", a) + origin("b", b)));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(asset(*out, "b.s.STRASSE"));
}

// db.main.x is written by a and b, and db.main.orders by a and c (via alias ORDERS). Only the
// orders clash is expected, with the Origins listed in document order.
TEST(DbtMesh, TwoOriginsWritingOneRelationFailInOriginOrder) {
  FakeDbt dbt;
  const auto a = dbt.project("a");
  const auto b = dbt.project("b");
  const auto c = dbt.project("c");
  dbt.control({{"compile:" + a.string(), writes(manifest_text({test::model("x"), test::model("orders")}))},
               {"compile:" + b.string(), writes(manifest_text({test::model("x")}))},
               {"compile:" + c.string(), writes(manifest_text({test::model("y", {}, {{"alias", "ORDERS"}})}))}});
  const auto out = generate(resources(kDbtConnection + origin("a", a) + origin("b", b) + origin("c", c)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "origin expansion failed: Relation db.main.orders is output by models in multiple Origins: a, c");
}

// Two models in one Origin on the same relation fail too, and that Origin is named twice.
TEST(DbtMesh, TwoModelsOfOneOriginOnOneRelationFailToo) {
  FakeDbt dbt;
  dbt.control({{"*", writes(manifest_text({test::model("x"), test::model("y", {}, {{"alias", "x"}})}))}});
  const auto out = generate(resources(kDbtConnection + origin("a", dbt.project("a"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "origin expansion failed: Relation db.main.x is output by models in multiple Origins: a, a");
}

}  // namespace
}  // namespace vesk::runtime::kind::origin::dbt
