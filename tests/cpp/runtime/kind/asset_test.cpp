/*
 * Tests the Asset kind spec across five areas. It reads AssetSpec from YAML with exact reader
 * messages, applies validate's rule against empty on-drift references and checks
 * merge_on_drift_entries. It runs validate_no_duplicate_condition_names over gathered conditions
 * and writes specs back to YAML. read_outcome yields either "ok" or the reader's message with line
 * and column, and validation_outcome reads first, then runs the given check. Writing cases compare
 * exact yaml_text output, or use expect_round_trip to write a spec and read it back, including
 * texts that YAML would otherwise take as other types.
 */
#include "runtime/kind/asset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "record_reading.hpp"

// Fixtures name only the members that matter; the rest keep their defaults.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace vesk::runtime::kind {
namespace {

using testing::expect_round_trip;
using testing::read_outcome;
using testing::read_yaml;
using testing::validation_outcome;
using testing::yaml_text;

using testing::TextCase;
using testing::test_name;

// ---------------------------------------------------------------- reading

class AssetKindRead : public ::testing::TestWithParam<TextCase> {};

// Each message carries the position where the reader stopped: the start of the mapping for a
// missing field, the value itself for a wrong type.
TEST_P(AssetKindRead, RefusesWithTheReadersMessage) {
  EXPECT_EQ(read_outcome<AssetSpec>(GetParam().yaml), GetParam().expected);
}

// A type error inside an entry beats its missing sync field, so the whole entry is read before
// required fields are checked. mergePosition accepts only the exact camelCase spellings. autoSync
// accepts only true and false, so yes is read as a string. A known key given twice is refused at
// its second occurrence.
INSTANTIATE_TEST_SUITE_P(
    AssetKind, AssetKindRead,
    ::testing::Values(
        TextCase{"entry without sync", "onDrift:\n  - conditions: c\n", "missing field `sync` at line 2 column 5"},
        TextCase{"entry without both refs", "onDrift:\n  - with: {a: b}\n",
                 "missing field `conditions` at line 2 column 5"},
        TextCase{"entry read whole before missing", "onDrift:\n  - conditions: c\n    with: {a: 1}\n",
                 "invalid type: integer `1`, expected a string at line 3 column 15"},
        TextCase{"merge position capitalised", "onDrift:\n  - {conditions: c, sync: s, mergePosition: AfterOrigin}\n",
                 "unknown variant `AfterOrigin`, expected `beforeOrigin` or `afterOrigin` at line 2 column 45"},
        TextCase{"merge position shortened", "onDrift:\n  - {conditions: c, sync: s, mergePosition: after}\n",
                 "unknown variant `after`, expected `beforeOrigin` or `afterOrigin` at line 2 column 45"},
        TextCase{"merge position as a number", "onDrift:\n  - {conditions: c, sync: s, mergePosition: 1}\n",
                 "invalid type: integer `1`, expected variant identifier at line 2 column 45"},
        TextCase{"autoSync quoted yes", "autoSync: \"yes\"\n",
                 "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
        TextCase{"autoSync plain yes", "autoSync: yes\n",
                 "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
        TextCase{"autoSync null", "autoSync: null\n", "invalid type: unit value, expected a boolean at line 1 column 11"},
        TextCase{"upstreams null", "upstreams:\n", "invalid type: unit value, expected a sequence at line 1 column 11"},
        TextCase{"upstreams item a number", "upstreams: [a, 2024]\n",
                 "invalid type: integer `2024`, expected a string at line 1 column 16"},
        TextCase{"onDrift null", "onDrift: ~\n", "invalid type: unit value, expected a sequence at line 1 column 10"},
        TextCase{"onDrift a mapping", "onDrift: {conditions: c, sync: s}\n",
                 "invalid type: map, expected a sequence at line 1 column 10"},
        TextCase{"entry a text", "onDrift: [c]\n",
                 "invalid type: string \"c\", expected struct OnDriftEntry at line 1 column 11"},
        TextCase{"entry null", "onDrift:\n  -\n", "invalid type: unit value, expected struct OnDriftEntry at line 2 column 4"},
        TextCase{"entry as a sequence", "onDrift: [[c, s]]\n",
                 "invalid type: sequence, expected struct OnDriftEntry at line 1 column 11"},
        TextCase{"with null", "onDrift:\n  - {conditions: c, sync: s, with: null}\n",
                 "invalid type: unit value, expected a map at line 2 column 36"},
        TextCase{"with value a boolean", "onDrift:\n  - {conditions: c, sync: s, with: {k: true}}\n",
                 "invalid type: boolean `true`, expected a string at line 2 column 40"},
        TextCase{"sync ref a number", "onDrift:\n  - {conditions: c, sync: 5}\n",
                 "invalid type: integer `5`, expected a string at line 2 column 27"},
        TextCase{"connection a number", "connection: 1.5\n",
                 "invalid type: floating point `1.5`, expected a string at line 1 column 13"},
        TextCase{"modelName a boolean", "modelName: TRUE\n",
                 "invalid type: boolean `true`, expected a string at line 1 column 12"},
        TextCase{"cache ttl without unit", "evaluateCacheTtl: \"5\"\n",
                 "time unit needed, for example 5sec or 5ms at line 1 column 19"},
        TextCase{"connection twice", "connection: a\nupstreams: []\nconnection: b\n",
                 "duplicate field `connection` at line 3 column 1"},
        TextCase{"entry key twice", "onDrift:\n  - conditions: c\n    sync: s\n    conditions: d\n",
                 "duplicate field `conditions` at line 4 column 5"},
        TextCase{"spec a text", "asset\n", "invalid type: string \"asset\", expected struct AssetSpec at line 1 column 1"},
        TextCase{"spec null", "~\n", "invalid type: unit value, expected struct AssetSpec at line 1 column 1"},
        TextCase{"spec a sequence", "[c, [], []]\n", "invalid type: sequence, expected struct AssetSpec at line 1 column 1"}),
    [](const auto& info) { return test_name(info.param.label); });

// Only auto_sync defaults to true; the optional texts and the cache TTL start absent and both
// lists start empty.
TEST(AssetKindRead, EmptySpecTakesTheDefaults) {
  const auto spec = read_yaml<AssetSpec>("{}");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(*spec, AssetSpec{});
  EXPECT_FALSE(spec->connection);
  EXPECT_TRUE(spec->upstreams.empty());
  EXPECT_TRUE(spec->on_drift.empty());
  EXPECT_TRUE(spec->auto_sync);
  EXPECT_FALSE(spec->evaluate_cache_ttl);
  EXPECT_FALSE(spec->model_name);
}

// Unknown keys are skipped even when repeated, unlike known keys, which are refused as duplicates.
// A quoted "2024" stays text, 10m gives 600 seconds, and an entry without mergePosition takes
// BeforeOrigin.
TEST(AssetKindRead, ReadsEveryFieldAndIgnoresUnknownKeys) {
  const auto spec = read_yaml<AssetSpec>(R"(
connection: warehouse
upstreams: [raw_orders, "2024"]
onDrift:
  - conditions: fresh
    sync: rebuild
    with: {target: prod, full: "true"}
    mergePosition: afterOrigin
    comment: ignored
  - sync: other
    conditions: checks
autoSync: false
evaluateCacheTtl: 10m
modelName: orders
extra: 1
extra: 2
)");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(spec->connection, "warehouse");
  EXPECT_EQ(spec->upstreams, (std::vector<std::string>{"raw_orders", "2024"}));
  ASSERT_EQ(spec->on_drift.size(), 2u);
  EXPECT_EQ(spec->on_drift[0], (OnDriftEntry{.conditions = "fresh",
                                             .sync = "rebuild",
                                             .with = {{"target", "prod"}, {"full", "true"}},
                                             .merge_position = MergePosition::AfterOrigin}));
  EXPECT_EQ(spec->on_drift[1], (OnDriftEntry{.conditions = "checks", .sync = "other"}));
  EXPECT_EQ(spec->on_drift[1].merge_position, MergePosition::BeforeOrigin);
  EXPECT_FALSE(spec->auto_sync);
  ASSERT_TRUE(spec->evaluate_cache_ttl);
  EXPECT_EQ(spec->evaluate_cache_ttl->secs(), 600u);
  EXPECT_EQ(spec->model_name, "orders");
}

// An empty value, ~ and null all leave optional fields absent instead of failing, so the result
// equals the default spec.
TEST(AssetKindRead, NullTextsAndTtlCountAsAbsent) {
  const auto spec = read_yaml<AssetSpec>("connection: ~\nmodelName: null\nevaluateCacheTtl:\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(*spec, AssetSpec{});
}

// Inside the with map a repeated key is not a duplicate-field error; the later value replaces the
// earlier one.
TEST(AssetKindRead, WithKeyGivenTwiceTakesTheLaterValue) {
  const auto spec = read_yaml<AssetSpec>("onDrift:\n  - {conditions: c, sync: s, with: {k: a, k: b}}\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(spec->on_drift[0].with, (std::map<std::string, std::string>{{"k", "b"}}));
}

// ---------------------------------------------------------------- validation

class AssetKindValidate : public ::testing::TestWithParam<TextCase> {};

// Within an entry, conditions is checked before sync, and entries are checked in order. Only
// emptiness fails: a single space passes, and empty texts outside on_drift are not looked at.
TEST_P(AssetKindValidate, ReportsTheFirstEmptyReference) {
  EXPECT_EQ(validation_outcome<AssetSpec>(GetParam().yaml, [](const AssetSpec& s) { return s.validate(); }),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    AssetKind, AssetKindValidate,
    ::testing::Values(
        TextCase{"no entries", "{}", "ok"},
        TextCase{"empty texts elsewhere are not checked", "{connection: '', upstreams: [''], modelName: ''}", "ok"},
        TextCase{"empty sync", "onDrift: [{conditions: c, sync: ''}]",
                 "invalid spec for kind Asset: on_drift sync ref must not be empty"},
        TextCase{"both empty", "onDrift: [{conditions: '', sync: ''}]",
                 "invalid spec for kind Asset: on_drift conditions ref must not be empty"},
        TextCase{"entries checked in order",
                 "onDrift: [{conditions: c, sync: ''}, {conditions: '', sync: s}]",
                 "invalid spec for kind Asset: on_drift sync ref must not be empty"},
        TextCase{"later entry", "onDrift: [{conditions: c, sync: s}, {conditions: '', sync: s}]",
                 "invalid spec for kind Asset: on_drift conditions ref must not be empty"},
        TextCase{"blank refs pass", "onDrift: [{conditions: ' ', sync: ' '}]", "ok"}),
    [](const auto& info) { return test_name(info.param.label); });

// ---------------------------------------------------------------- merging

// An entry written "A1" is before the Origin, "A1>" after it; the name goes
// into `conditions`.
OnDriftEntry entry(std::string_view spelled) {
  OnDriftEntry e;
  e.sync = "s";
  // A trailing '>' sets AfterOrigin and is stripped, so "A2>" becomes conditions "A2". Every entry
  // gets sync "s", so only name and position tell entries apart.
  if (spelled.ends_with('>')) {
    e.merge_position = MergePosition::AfterOrigin;
    spelled.remove_suffix(1);
  }
  e.conditions = std::string(spelled);
  return e;
}

struct MergeCase {
  std::string_view label;
  std::vector<std::string_view> asset;
  std::vector<std::string_view> origin;
  std::vector<std::string_view> merged;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.label; }

class AssetKindMerge : public ::testing::TestWithParam<MergeCase> {};

// Asset entries before the Origin come first in their order, then every Origin entry in its order,
// then asset entries after the Origin. An Origin entry's own position does not move it. Worked:
// A1, A2>, A3 with O1, O2 gives A1, A3, O1, O2, A2>.
TEST_P(AssetKindMerge, PlacesTheOriginBetweenTheGroups) {
  auto entries = [](const std::vector<std::string_view>& spelled) {
    std::vector<OnDriftEntry> out;
    for (auto s : spelled) out.push_back(entry(s));
    return out;
  };
  // Whole entries pass through unchanged, an Origin entry's own position included.
  EXPECT_EQ(merge_on_drift_entries(entries(GetParam().asset), entries(GetParam().origin)),
            entries(GetParam().merged));
}

// The repeats case shows there is no deduplication: X and X> merged with origin X give X, X, X>.
INSTANTIATE_TEST_SUITE_P(
    AssetKind, AssetKindMerge,
    ::testing::Values(
        MergeCase{"mixed", {"A1", "A2>", "A3"}, {"O1", "O2"}, {"A1", "A3", "O1", "O2", "A2>"}},
        MergeCase{"origin after stays in the middle", {"A1", "A2>"}, {"O1>", "O2"}, {"A1", "O1>", "O2", "A2>"}},
        MergeCase{"no asset entries", {}, {"O1", "O2>"}, {"O1", "O2>"}},
        MergeCase{"no origin entries", {"A1>", "A2", "A3>", "A4"}, {}, {"A2", "A4", "A1>", "A3>"}},
        MergeCase{"nothing", {}, {}, {}},
        MergeCase{"repeats are kept", {"X", "X>"}, {"X"}, {"X", "X", "X>"}}),
    [](const auto& info) { return test_name(info.param.label); });

// ---------------------------------------------------------------- duplicate names

DesiredCondition sql(std::string name) { return SqlCondition{.name = std::move(name), .query = "select 1"}; }

struct DuplicateCase {
  std::string_view label;
  std::vector<std::string_view> names;
  std::string expected;
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.label; }

class AssetKindDuplicates : public ::testing::TestWithParam<DuplicateCase> {};

// The walk names the first name seen a second time. In a, b, b, a the second b comes before the
// second a, so 'b' is reported. Names compare exactly, so case and trailing blanks matter, and two
// empty names do clash.
TEST_P(AssetKindDuplicates, NamesTheFirstRepeatedName) {
  std::vector<DesiredCondition> conditions;
  for (auto n : GetParam().names) conditions.push_back(sql(std::string(n)));
  const auto r = validate_no_duplicate_condition_names(conditions);
  // An ok result becomes "ok" so success and failure compare as one string.
  EXPECT_EQ(r ? std::string("ok") : r.error().display(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    AssetKind, AssetKindDuplicates,
    ::testing::Values(
        DuplicateCase{"none", {}, "ok"}, DuplicateCase{"distinct", {"a", "b", "c"}, "ok"},
        DuplicateCase{"case differs", {"x", "X"}, "ok"},
        DuplicateCase{"x y x", {"x", "y", "x"}, "invalid spec for kind Asset: on_drift contains duplicate condition name 'x'"},
        DuplicateCase{"first repeat in walk order", {"a", "b", "b", "a"},
                      "invalid spec for kind Asset: on_drift contains duplicate condition name 'b'"},
        DuplicateCase{"empty names", {"", ""}, "invalid spec for kind Asset: on_drift contains duplicate condition name ''"},
        DuplicateCase{"trailing blank differs", {"a", "a "}, "ok"}),
    [](const auto& info) { return test_name(info.param.label); });

// Gathering one conditions resource twice repeats every name. The error names rows, the resource's
// first condition, and equals KindParseError::validation for kind Asset.
TEST(AssetKindDuplicates, SameConditionsResourceTwiceNamesItsFirstCondition) {
  const std::vector<DesiredCondition> resource{
      sql("rows"), CommandCondition{.name = "check", .run = {"true"}}};
  std::vector<DesiredCondition> gathered = resource;
  gathered.insert(gathered.end(), resource.begin(), resource.end());
  const auto r = validate_no_duplicate_condition_names(gathered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KindParseError::validation("Asset", "on_drift contains duplicate condition name 'rows'"));
}

// ---------------------------------------------------------------- writing

TEST(AssetKindWrite, KeysInDeclaredOrderAbsentOptionalsLeftOut) {
  // Keys follow declaration order. The absent connection, evaluateCacheTtl and modelName are left
  // out, empty lists are written as [], and there is no trailing newline.
  EXPECT_EQ(yaml_text(AssetSpec{}),
            "upstreams: []\n"
            "onDrift: []\n"
            "autoSync: true");
  const auto spec = read_yaml<AssetSpec>(
      "modelName: m\nevaluateCacheTtl: 1h 30m\nautoSync: false\n"
      "onDrift: [{mergePosition: afterOrigin, with: {b: '2', a: '1'}, sync: s, conditions: c}]\n"
      "upstreams: [u]\nconnection: wh\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  // Output follows declared key order though the input was reversed. Texts are double-quoted, with
  // keys sorted a before b though given b first. The TTL keeps its written text "1h 30m" rather
  // than a normalised form.
  EXPECT_EQ(yaml_text(*spec),
            "connection: \"wh\"\n"
            "upstreams:\n"
            "  - \"u\"\n"
            "onDrift:\n"
            "  - conditions: \"c\"\n"
            "    sync: \"s\"\n"
            "    with:\n"
            "      \"a\": \"1\"\n"
            "      \"b\": \"2\"\n"
            "    mergePosition: \"afterOrigin\"\n"
            "autoSync: false\n"
            "evaluateCacheTtl: \"1h 30m\"\n"
            "modelName: \"m\"");
}

// These texts could be read by plain YAML as null, booleans, numbers, anchors, aliases, tags or
// structure. Others stress quotes, line breaks, surrounding blanks, control bytes and non-ASCII
// text. Each must come back unchanged.
constexpr std::string_view kHostile[] = {
    "",       "null",   "~",       "true",       "NO",          "0o17",        "-1",         "1e3",
    ".NaN",   "on",     "- x",     "a: b",       "# c",         "[x]",         "{x: y}",      "&a",
    "*a",     "!!str",  "---",     "'",          "\"",          "\\",          "line\nbreak", "\r\n",
    " x",     "x ",     "\t",      "\x02\x1b",   "ÿ € 𝄞",       "\uFEFFbom",   "{{ sync.k }}"};

class AssetKindHostile : public ::testing::TestWithParam<std::string_view> {};

// The same text fills every text field, both as a with key and a with value, and as an upstream
// beside a plain one. The second entry carries AfterOrigin and the TTL is set, so every key the
// writer emits is exercised in one spec.
TEST_P(AssetKindHostile, SurvivesWritingAndReadingBack) {
  const std::string t(GetParam());
  AssetSpec spec{.connection = t,
                 .upstreams = {t, "plain"},
                 .on_drift = {OnDriftEntry{.conditions = t, .sync = t, .with = {{t, t}, {"k", t}}},
                              OnDriftEntry{.conditions = "c", .sync = "s", .merge_position = MergePosition::AfterOrigin}},
                 .auto_sync = false,
                 .evaluate_cache_ttl = *Duration::parse("1h 30m"),
                 .model_name = t};
  expect_round_trip(spec);
}

INSTANTIATE_TEST_SUITE_P(AssetKind, AssetKindHostile, ::testing::ValuesIn(kHostile));

}  // namespace
}  // namespace vesk::runtime::kind
