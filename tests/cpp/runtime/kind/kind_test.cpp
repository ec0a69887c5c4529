/*
 * Tests parse_kinds, which reads a multi-document YAML stream into a list of kinds, each an
 * envelope of apiVersion, kind, metadata and spec. The cases fix the order of checks within a
 * document. First the whole envelope is read, including the shape of the kind's spec. Then
 * apiVersion is compared exactly with kApiVersion, then the metadata name rule is applied, and
 * last the kind's own validation runs. Documents are taken in order, and the first fault ends the
 * call with that error. Helpers build documents from indented blocks, so each case writes only
 * what differs.
 */
#include "runtime/kind/kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::runtime::kind {
namespace {

// One document of `kind` with the given metadata and spec blocks (each a
// mapping's lines, indented by two).
std::string document(std::string_view kind, std::string_view metadata, std::string_view spec,
                     std::string_view api_version = kApiVersion) {
  return "apiVersion: " + std::string(api_version) + "\nkind: " + std::string(kind) + "\nmetadata:\n" +
         std::string(metadata) + "spec:\n" + std::string(spec);
}

// A valid Identity spec, reused wherever a case needs a document that gets past spec validation.
const std::string kIdentitySpec = "  type: env\n  env:\n    TOKEN: x\n";
// Each of these constants is a minimal valid document of one kind, joined with "---" to build
// streams.
const std::string kConnection = document("Connection", "  name: warehouse\n", "  type: duckdb\n  path: w.db\n");
const std::string kAsset = document("Asset", "  name: orders\n", "  connection: warehouse\n");
const std::string kConditions =
    document("Conditions", "  name: fresh\n", "  - type: SQL\n    name: rows\n    query: select 1\n");
const std::string kSync = document("Sync", "  name: rebuild\n", "  run:\n    type: Command\n    args: [make]\n");
const std::string kOrigin =
    document("Origin", "  name: shop\n", "  type: DBT\n  connection: dbt\n  projectDir: ./shop\n");
const std::string kIdentity = document("Identity", "  name: creds\n", kIdentitySpec);

std::string outcome(std::string_view text) {
  // Collapses the result to "ok" or the error's display text, so every case compares a single
  // string.
  auto kinds = parse_kinds(text);
  return kinds ? "ok" : kinds.error().display();
}

struct DocCase {
  std::string_view label;
  // A std::string, because many texts are built by concatenation.
  std::string text;
  std::string_view outcome;
};
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.label; }

class ParseKinds : public ::testing::TestWithParam<DocCase> {};

TEST_P(ParseKinds, ReportsTheFirstFault) { EXPECT_EQ(outcome(GetParam().text), GetParam().outcome); }

// Empty or comment-only text fails as an Option value with no position. A lone "---" or "~" fails
// as a unit value with a position, and so does an empty document after a good one, which fails the
// whole stream. Kind names are case-sensitive. A missing spec is reported even when the version is
// also wrong. The version must match exactly: one trailing blank, a different letter case or an
// empty string is refused. Extra top-level and metadata keys are ignored even when repeated.
INSTANTIATE_TEST_SUITE_P(
    ParseKinds, ParseKinds,
    ::testing::Values(
        // texts and documents without content
        DocCase{"empty text", "",
                "failed to parse YAML: invalid type: Option value, expected internally tagged enum VeskKind"},
        DocCase{"only comments", "# nothing here\n   # nor here\n",
                "failed to parse YAML: invalid type: Option value, expected internally tagged enum VeskKind"},
        DocCase{"a lone document marker", "---\n",
                "failed to parse YAML: invalid type: unit value, expected internally tagged enum VeskKind at line 1 "
                "column 4"},
        DocCase{"a null document", "~\n",
                "failed to parse YAML: invalid type: unit value, expected internally tagged enum VeskKind at line 1 "
                "column 1"},
        DocCase{"an empty document after a good one", kIdentity + "---\n",
                "failed to parse YAML: invalid type: unit value, expected internally tagged enum VeskKind at line 9 "
                "column 4"},
        DocCase{"a sequence", "- kind: Asset\n",
                "failed to parse YAML: invalid type: sequence, expected internally tagged enum VeskKind at line 1 "
                "column 1"},
        // the kind
        DocCase{"kind missing", "apiVersion: vesk.dev/v1alpha1\nmetadata: {name: a}\nspec: {}\n",
                "failed to parse YAML: missing field `kind` at line 1 column 1"},
        DocCase{"lower-case kind", document("asset", "  name: a\n", "  {}\n"),
                "failed to parse YAML: unknown variant `asset`, expected one of `Connection`, `Asset`, `Conditions`, "
                "`Sync`, `Origin`, `Identity` at line 2 column 7"},
        DocCase{"kind given twice", "kind: Asset\nkind: Asset\n",
                "failed to parse YAML: duplicate field `kind` at line 2 column 1"},
        // the envelope, read whole before the version is looked at
        DocCase{"wrong version and no spec", "apiVersion: v0\nkind: Asset\nmetadata: {name: a}\n",
                "failed to parse YAML: missing field `spec` at line 1 column 1"},
        DocCase{"apiVersion missing", "kind: Asset\nmetadata: {name: a}\nspec: {}\n",
                "failed to parse YAML: missing field `apiVersion` at line 1 column 1"},
        DocCase{"metadata missing", "kind: Asset\napiVersion: vesk.dev/v1alpha1\nspec: {}\n",
                "failed to parse YAML: missing field `metadata` at line 1 column 1"},
        DocCase{"name missing", document("Asset", "  labels: {a: b}\n", "  {}\n"),
                "failed to parse YAML: missing field `name` at line 4 column 3"},
        DocCase{"metadata a text", "kind: Asset\napiVersion: vesk.dev/v1alpha1\nmetadata: a\nspec: {}\n",
                "failed to parse YAML: invalid type: string \"a\", expected struct Metadata at line 3 column 11"},
        DocCase{"apiVersion given twice", "apiVersion: a\nkind: Asset\napiVersion: b\n",
                "failed to parse YAML: duplicate field `apiVersion` at line 3 column 1"},
        DocCase{"apiVersion a number", "apiVersion: 1\nkind: Asset\nmetadata: {name: a}\nspec: {}\n",
                "failed to parse YAML: invalid type: integer `1`, expected a string at line 1 column 13"},
        DocCase{"spec error before version", document("Identity", "  name: a\n", "  type: env\n", "v0"),
                "failed to parse YAML: missing field `env` at line 6 column 3"},
        // the version, exactly
        DocCase{"trailing blank", document("Asset", "  name: a\n", "  {}\n", "'vesk.dev/v1alpha1 '"),
                "unsupported apiVersion 'vesk.dev/v1alpha1 ': expected 'vesk.dev/v1alpha1'"},
        DocCase{"another version", document("Asset", "  name: a\n", "  {}\n", "vesk.dev/v1beta1"),
                "unsupported apiVersion 'vesk.dev/v1beta1': expected 'vesk.dev/v1alpha1'"},
        DocCase{"bare group", document("Asset", "  name: a\n", "  {}\n", "vesk.dev"),
                "unsupported apiVersion 'vesk.dev': expected 'vesk.dev/v1alpha1'"},
        DocCase{"letter case", document("Asset", "  name: a\n", "  {}\n", "Vesk.dev/v1alpha1"),
                "unsupported apiVersion 'Vesk.dev/v1alpha1': expected 'vesk.dev/v1alpha1'"},
        DocCase{"empty version", document("Asset", "  name: a\n", "  {}\n", "''"),
                "unsupported apiVersion '': expected 'vesk.dev/v1alpha1'"},
        DocCase{"version before the name", document("Asset", "  name: ''\n", "  {}\n", "v2"),
                "unsupported apiVersion 'v2': expected 'vesk.dev/v1alpha1'"},
        // the name, before the kind's own rules
        DocCase{"empty asset name", document("Asset", "  name: ''\n", "  {}\n"),
                "invalid spec for kind Asset: metadata.name must not be empty"},
        DocCase{"name before spec rules", document("Identity", "  name: a/b\n", "  type: env\n  env: {}\n"),
                "invalid spec for kind Identity: metadata.name must not contain path separators, '..', or SQL "
                "metacharacters ('`)"},
        // each kind's own validation, by its kind name
        DocCase{"connection rules", document("Connection", "  name: w\n", "  type: duckdb\n  path: ''\n"),
                "invalid spec for kind Connection: path must not be empty"},
        DocCase{"asset rules", document("Asset", "  name: a\n", "  onDrift:\n    - conditions: ''\n      sync: s\n"),
                "invalid spec for kind Asset: on_drift conditions ref must not be empty"},
        DocCase{"conditions rules", document("Conditions", "  name: c\n", "  []\n"),
                "invalid spec for kind Conditions: spec must contain at least one condition"},
        DocCase{"origin rules", document("Origin", "  name: o\n", "  type: DBT\n  connection: c\n  projectDir: ''\n"),
                "invalid spec for kind Origin: projectDir must not be empty"},
        DocCase{"identity rules", document("Identity", "  name: i\n", "  type: env\n  env: {}\n"),
                "invalid spec for kind Identity: spec.env must not be empty"},
        DocCase{"sync pre before run",
                document("Sync", "  name: s\n",
                         "  pre:\n    type: Command\n    args: []\n  run:\n    type: Command\n    args: []\n"),
                "invalid spec for kind Sync: pre.args must not be empty"},
        DocCase{"sync run", document("Sync", "  name: s\n", "  run:\n    type: Command\n    args: []\n"),
                "invalid spec for kind Sync: run.args must not be empty"},
        DocCase{"sync post after run",
                document("Sync", "  name: s\n",
                         "  post:\n    type: Command\n    args: []\n  run:\n    type: Command\n    args: [make]\n"),
                "invalid spec for kind Sync: post.args must not be empty"},
        // documents in order: an earlier document's fault wins over a later syntax error
        DocCase{"second fails, third is not YAML",
                kIdentity + "---\n" + document("Identity", "  name: broken\n", "  type: env\n  env: {}\n") +
                    "---\nkey: [unclosed\n",
                "invalid spec for kind Identity: spec.env must not be empty"},
        DocCase{"extra keys ignored",
                "status: {phase: ready}\nstatus: again\n" +
                    document("Identity", "  name: creds\n  namespace: prod\n  namespace: again\n", kIdentitySpec),
                "ok"}));

TEST(ParseKindsStream, LaterSyntaxErrorIsAYamlError) {
  // The first document is sound, so the stream gets as far as the unclosed bracket. Together with
  // the case where an earlier document's fault wins, this shows the syntax error is reported only
  // when its document is reached.
  auto kinds = parse_kinds(kIdentity + "---\nkey: [unclosed\n");
  ASSERT_FALSE(kinds.has_value());
  EXPECT_EQ(kinds.error().kind, KindParseError::Kind::Yaml);
  // Only the prefix is pinned, leaving the wording of the syntax message itself free.
  EXPECT_TRUE(kinds.error().display().starts_with("failed to parse YAML: ")) << kinds.error().display();
}

// ---- names -------------------------------------------------------------------------

struct NameCase {
  std::string_view name;  // as written in YAML (quoted where it must be)
  // Whether parse_kinds should return "ok" for a document carrying this name.
  bool accepted;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ParseKindsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ParseKindsNames, FollowTheNameRules) {
  // The name is pasted raw into the YAML, so quoting decides the string that is checked:
  // "\"a\\0b\"" is a double-quoted YAML scalar, which gives a, a NUL character, then b.
  const auto text = document("Identity", "  name: " + std::string(GetParam().name) + "\n", kIdentitySpec);
  const std::string refused =
      "invalid spec for kind Identity: metadata.name must not contain path separators, '..', or SQL metacharacters "
      "('`)";
  // The full document is printed on failure, because the quoting inside it decides what was
  // tested.
  EXPECT_EQ(outcome(text), GetParam().accepted ? "ok" : refused) << text;
}

// A single dot, blanks, semicolons, double quotes and non-ASCII text pass. Any run of two or more
// dots, a slash, a backslash, a single quote, a backtick or a NUL is refused wherever it appears
// in the name.
INSTANTIATE_TEST_SUITE_P(ParseKindsNames, ParseKindsNames,
                         ::testing::Values(NameCase{"a.b", true}, NameCase{"'a b'", true}, NameCase{"a;b", true},
                                           NameCase{"'.'", true}, NameCase{"'\"quoted\"'", true},
                                           NameCase{"Ünïcødé-名前", true}, NameCase{"'..'", false},
                                           NameCase{"a..b", false}, NameCase{"a...b", false}, NameCase{"a/b", false},
                                           NameCase{"/", false}, NameCase{"'a\\b'", false}, NameCase{"\"a'b\"", false},
                                           NameCase{"'a`b'", false}, NameCase{"'..a'", false},
                                           NameCase{"\"a\\0b\"", false}, NameCase{"\"\\0\"", false}));

TEST(ParseKindsNameRule, ValidateNameNamesTheKind) {
  // validate_name can be called on its own. An empty name gets its own message, carrying the kind
  // that was passed in.
  auto empty = validate_name("", "Sync");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), KindParseError::validation("Sync", "metadata.name must not be empty"));
  // A single dot passes, as it does inside documents.
  EXPECT_TRUE(validate_name(".", "Sync").has_value());
}

// ---- plain scalars in metadata -----------------------------------------------------

class ParseKindsMetadataTypes : public ::testing::TestWithParam<DocCase> {};

TEST_P(ParseKindsMetadataTypes, TakeOnlyTexts) {
  EXPECT_EQ(outcome(document("Identity", GetParam().text, kIdentitySpec)), GetParam().outcome);
}

// Metadata takes only YAML strings: plain integers, booleans, floats and null are refused at their
// position, in keys as well as values. 007 and yes are read as text, not as the number or boolean
// some YAML readers would make of them. A repeated labels field is refused.
INSTANTIATE_TEST_SUITE_P(
    ParseKindsMetadataTypes, ParseKindsMetadataTypes,
    ::testing::Values(
        DocCase{"plain number name", "  name: 2024\n",
                "failed to parse YAML: invalid type: integer `2024`, expected a string at line 4 column 9"},
        DocCase{"quoted number name", "  name: '2024'\n", "ok"},
        DocCase{"plain boolean name", "  name: true\n",
                "failed to parse YAML: invalid type: boolean `true`, expected a string at line 4 column 9"},
        DocCase{"plain float name", "  name: 1.5\n",
                "failed to parse YAML: invalid type: floating point `1.5`, expected a string at line 4 column 9"},
        DocCase{"null name", "  name: null\n",
                "failed to parse YAML: invalid type: unit value, expected a string at line 4 column 9"},
        DocCase{"leading zero name is text", "  name: 007\n", "ok"},
        DocCase{"yes is text", "  name: yes\n", "ok"},
        DocCase{"plain number label key", "  name: a\n  labels:\n    2024: x\n",
                "failed to parse YAML: invalid type: integer `2024`, expected a string at line 6 column 5"},
        DocCase{"plain number label value", "  name: a\n  labels:\n    year: 2024\n",
                "failed to parse YAML: invalid type: integer `2024`, expected a string at line 6 column 11"},
        DocCase{"quoted label", "  name: a\n  labels:\n    '2024': '2024'\n", "ok"},
        DocCase{"plain number annotation key", "  name: a\n  annotations:\n    2024: x\n",
                "failed to parse YAML: invalid type: integer `2024`, expected a string at line 6 column 5"},
        DocCase{"plain number annotation value", "  name: a\n  annotations:\n    year: 2024\n",
                "failed to parse YAML: invalid type: integer `2024`, expected a string at line 6 column 11"},
        DocCase{"quoted annotation", "  name: a\n  annotations:\n    \"2024\": \"2024\"\n", "ok"},
        DocCase{"label given twice", "  name: a\n  labels: {}\n  labels: {}\n",
                "failed to parse YAML: duplicate field `labels` at line 6 column 3"}));

// ---- what a good text gives --------------------------------------------------------

TEST(ParseKindsValues, ListsEveryDocumentInOrderWithItsSpec) {
  // Puts one document of each of the six kinds in a stream, in an order unlike the list in the
  // unknown-variant message, to show the result keeps stream order.
  const std::string text = kSync + "---\n" + kConnection + "---\n" + kAsset + "---\n" + kConditions + "---\n" +
                           kOrigin + "---\n" + kIdentity;
  auto kinds = parse_kinds(text);
  ASSERT_TRUE(kinds.has_value()) << kinds.error().display();
  ASSERT_EQ(kinds->size(), 6u);

  const std::pair<std::string_view, std::string_view> expected[] = {{"Sync", "rebuild"},  {"Connection", "warehouse"},
                                                                    {"Asset", "orders"},  {"Conditions", "fresh"},
                                                                    {"Origin", "shop"},   {"Identity", "creds"}};
  // Every kind reports its kind name, its metadata name and the shared apiVersion through the same
  // accessors, whichever alternative it holds.
  for (std::size_t i = 0; i < kinds->size(); ++i) {
    EXPECT_EQ((*kinds)[i].kind_name(), expected[i].first);
    EXPECT_EQ((*kinds)[i].name(), expected[i].second);
    EXPECT_EQ((*kinds)[i].api_version(), kApiVersion);
  }

  const auto& sync = std::get<SyncKind>((*kinds)[0]);
  // The Sync spec is reached through a pointer, so it is checked for null before use; an absent
  // pre reads as an empty optional.
  ASSERT_NE(sync.spec, nullptr);
  EXPECT_EQ(sync.spec->run.args, std::vector<std::string>{"make"});
  EXPECT_FALSE(sync.spec->pre.has_value());

  const auto& connection = std::get<ConnectionKind>((*kinds)[1]);
  EXPECT_EQ(std::get<ConnectionSpec::DuckDb>(connection.spec).path, "w.db");

  EXPECT_EQ(std::get<AssetKind>((*kinds)[2]).spec.connection, "warehouse");
  ASSERT_EQ(std::get<ConditionsKind>((*kinds)[3]).spec.conditions.size(), 1u);
  // An Origin spec is read through its dbt() accessor; projectDir keeps the "./" as written.
  EXPECT_EQ(std::get<OriginKind>((*kinds)[4]).spec.dbt().project_dir, "./shop");
  EXPECT_EQ(std::get<IdentityKind>((*kinds)[5]).spec.env(), (subprocess::EnvMap{{"TOKEN", "x"}}));
}

TEST(ParseKindsValues, ReadsMetadataAndIgnoresUnknownKeys) {
  // The unknown top-level status key, the namespace key and the spec's note key are all ignored
  // without error.
  auto kinds = parse_kinds(
      "status: {phase: ready}\n" +
      document("Identity", "  name: creds\n  namespace: prod\n  labels:\n    tier: '1'\n    app: shop\n    tier: '2'\n"
                           "  annotations:\n    owner: ana\n",
               kIdentitySpec + "  note: ignored\n"));
  ASSERT_TRUE(kinds.has_value()) << kinds.error().display();
  ASSERT_EQ(kinds->size(), 1u);
  // The repeated tier label keeps its later value, "2". The Metadata read still compares equal to
  // this one, which is built without the namespace key.
  const Metadata expected{.name = "creds", .labels = {{"app", "shop"}, {"tier", "2"}}, .annotations = {{"owner", "ana"}}};
  EXPECT_EQ((*kinds)[0].metadata(), expected);
}

// A failed parse leaves nothing that affects the next call, so the same text parses the same way
// before and after a failure.
TEST(ParseKindsValues, EveryCallStandsAlone) {
  auto first = parse_kinds(kIdentity);
  auto broken = parse_kinds(kIdentity + "---\n~\n");
  auto again = parse_kinds(kIdentity);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(broken.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1u);
}

}  // namespace
}  // namespace vesk::runtime::kind
