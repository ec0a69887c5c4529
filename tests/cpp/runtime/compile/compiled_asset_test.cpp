/*
 * Checks the compiled-asset text that compiled_asset_yaml writes from a ResolvedAsset and that
 * read_compiled_asset parses back into a CompiledAsset. It also checks compiled_asset_of, which
 * builds that record with no text in between. awkward_asset feeds texts a plain YAML reader would
 * misread into labels, annotations, conditions, sync steps and a connection, so equal round trips
 * show the writer quotes them. Further tests pin the key order, the exact minimal output and the
 * empty job-id list. Others check that the block reader agrees with the stream reader, and which
 * hand-written files the reader accepts or rejects, with what error text.
 */
#include "runtime/compile/compiled_asset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tree_difference.hpp"
#include "support/yaml_tree.hpp"

namespace vesk::runtime::compile {
namespace {

using ::testing::HasSubstr;

Duration dur(std::string_view text) { return *Duration::parse(text); }

// Texts a YAML reader would take for something else when written plain.
const std::vector<std::string> kAwkward = {"true", "2024", "007", "", "null", "~", "a: b", "- x", "{{ asset.name }}",
                                           "SELECT *\n  FROM t\n WHERE x = 'y' -- note\n", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
                                           " leading and trailing ", "#not a comment", "'single' \"double\"",
                                           // What only an escape carries: noncharacters (U+FDD0, U+FDD1,
                                           // U+10FFFF), NEL, a byte order mark, a line separator, DEL.
                                           "b\xEF\xB7\x90", "b\xEF\xB7\x91",
                                           "\xF4\x8F\xBF\xBF\xC2\x85\xEF\xBB\xBF\xE2\x80\xA8\x7F\x01"};

// Spreads the awkward texts over each kind of place the writer handles: label values, annotation
// keys and values, command condition fields and the run step's args. A SQL condition, a freshness
// condition, a job-id set and a connection sit beside them.
ResolvedAsset awkward_asset() {
  ResolvedAsset a;
  a.metadata.name = "orders";
  for (std::size_t i = 0; i < kAwkward.size(); ++i) {
    // Label keys are plain, "k0", "k1" and so on, so each text, the empty one included, is tested
    // as a value.
    a.metadata.labels["k" + std::to_string(i)] = kAwkward[i];
    // Each text is also an annotation key whose value is the following text; the modulo wraps the
    // last key round to the first text, so no index runs past the end.
    a.metadata.annotations[kAwkward[i]] = kAwkward[(i + 1) % kAwkward.size()];
  }
  a.model_name = "{{ asset.name }}";
  a.spec.upstreams = {"2024", "true", "up"};
  // Set against the default, which the minimal test shows is true, so reading back false proves
  // the value was written and not defaulted.
  a.spec.auto_sync = false;
  a.spec.evaluate_cache_ttl = dur("1h 30m");

  ResolvedOnDriftEntry entry;
  for (const auto& text : kAwkward) {
    kind::CommandCondition c;
    c.name = "cmd " + text;
    c.run = {"sh", "-c", text};
    c.env = {{"V", text}};
    c.identity = text;
    c.timeout = dur("90s");
    entry.conditions.emplace_back(std::move(c));
  }
  kind::SqlCondition sql;
  sql.name = "multi-line";
  sql.query = "SELECT count(*) > 0\nFROM \"t\"\n-- \xc3\xbcml\xc3\xa4ut\n";
  entry.conditions.emplace_back(sql);
  kind::FreshnessCondition fresh;
  fresh.name = "fresh";
  fresh.max_age = dur("2h");
  fresh.interval = dur("5m");
  fresh.check_at = *CronSchedule::parse("0 6 * * 1-5");
  fresh.column = "null";
  entry.conditions.emplace_back(fresh);
  entry.conditions_ref = "007";
  // Only the type and args are set, so the unset env, identity and timeout of a step are covered;
  // the one arg is also a YAML boolean word.
  entry.sync.pre = kind::SyncStep{kind::StepType::Command, {"true"}, {}, std::nullopt, std::nullopt};
  entry.sync.run = kind::SyncStep{kind::StepType::Command, kAwkward, {{"A", "null"}}, "ident", dur("10m")};
  entry.sync.identity = "2024";
  entry.sync.timeout = dur("1d");
  entry.sync_ref_name = "true";
  a.on_drift.push_back(entry);

  kind::ResolvedBigQuery bq;
  bq.name = "2024";
  bq.project = "007";
  bq.dataset = "null";
  bq.location = "";
  bq.timeout = dur("30s");
  a.connection = kind::ResolvedConnection(bq);
  // The largest int64, a negative and a small id, given out of order; the written list comes out
  // ascending as -1, 3, 9223372036854775807.
  a.dbt_cloud_job_ids = JobIdSet{9'223'372'036'854'775'807, -1, 3};
  return a;
}

// The read record nests auto_sync, job ids, cache TTL, on-drift entries and model name under spec,
// where the resolved asset keeps several at its top level.
TEST(CompiledAssetFile, AwkwardTextsReadBackEqual) {
  const ResolvedAsset a = awkward_asset();
  const auto text = compiled_asset_yaml(a);
  ASSERT_TRUE(text) << text.error().display();
  const auto read = read_compiled_asset(*text);
  ASSERT_TRUE(read) << read.error().display() << "\n" << *text;
  EXPECT_EQ(read->api_version, "vesk.dev/v1alpha1");
  EXPECT_EQ(read->metadata, a.metadata);
  EXPECT_EQ(read->spec.upstreams, a.spec.upstreams);
  EXPECT_EQ(read->spec.on_drift, a.on_drift);
  EXPECT_FALSE(read->spec.auto_sync);
  EXPECT_EQ(read->spec.dbt_cloud_job_ids, a.dbt_cloud_job_ids);
  EXPECT_EQ(read->spec.evaluate_cache_ttl, a.spec.evaluate_cache_ttl);
  EXPECT_EQ(read->spec.model_name, a.model_name);
  EXPECT_EQ(read->connection, a.connection);
}

// The keys of a file at one indentation, in the order written.
std::vector<std::string> keys_at(const std::string& text, std::string_view indent) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // find gives npos on a final line with no break; the min clamps it to the text size, and at
    // then passes the end and stops the loop.
    const auto end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // A deeper line also starts with the indent, but its next character is then a space, so the
    // quote test below drops it; this relies on the writer quoting its keys.
    if (!line.starts_with(indent)) continue;
    line.remove_prefix(indent.size());
    if (!line.starts_with('"')) continue;
    const auto close = line.find("\":");
    // The key is the text between the opening quote and the first quote-colon pair, so a line
    // reading "spec": gives spec; list items and scalars without that pair are skipped.
    if (close != std::string_view::npos) out.emplace_back(line.substr(1, close - 1));
  }
  return out;
}

TEST(CompiledAssetFile, WritesKeysInTheirOrder) {
  const auto text = compiled_asset_yaml(awkward_asset());
  ASSERT_TRUE(text);
  EXPECT_THAT(keys_at(*text, ""), ::testing::ElementsAre("apiVersion", "kind", "metadata", "spec", "connection"));
  const auto spec_at = text->find("\n\"spec\":\n");
  const auto connection_at = text->find("\n\"connection\":");
  ASSERT_NE(spec_at, std::string::npos);
  // Adding 9 skips the nine characters of line break, quoted spec, colon and line break, leaving
  // the spec body up to the line break before connection.
  const std::string spec = text->substr(spec_at + 9, connection_at - spec_at - 9);
  EXPECT_THAT(keys_at(spec, "  "), ::testing::ElementsAre("upstreams", "onDrift", "autoSync", "dbtCloudJobIds",
                                                          "evaluateCacheTtl", "modelName"));
  // The set in ascending order; the BigQuery connection with its nulls written.
  EXPECT_THAT(*text, HasSubstr("\"dbtCloudJobIds\":\n    - -1\n    - 3\n    - 9223372036854775807\n"));
  // Unset optional connection fields are written as null rather than left out, while the empty
  // location stays a quoted empty text.
  EXPECT_THAT(*text, HasSubstr("\"executionProject\": null\n  \"method\": null\n  \"keyfile\": null\n"
                               "  \"timeout\": \"30s\"\n  \"location\": \"\""));
}

// With only a name and a model name set, the output holds seven lines, autoSync is written at its
// default true, and the text ends without a line break.
TEST(CompiledAssetFile, MinimalAssetHasOnlyTheKeysAlwaysWritten) {
  ResolvedAsset a;
  a.metadata.name = "bare";
  a.model_name = "bare";
  const auto text = compiled_asset_yaml(a);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "\"apiVersion\": \"vesk.dev/v1alpha1\"\n"
            "\"kind\": \"Asset\"\n"
            "\"metadata\":\n"
            "  \"name\": \"bare\"\n"
            "\"spec\":\n"
            "  \"autoSync\": true\n"
            "  \"modelName\": \"bare\"");
}

// An absent set writes no key at all, as the minimal test shows; an empty set writes [] and reads
// back as present but empty.
TEST(CompiledAssetFile, AnEmptyJobIdSetIsWrittenAsAnEmptyList) {
  ResolvedAsset a;
  a.metadata.name = "a";
  a.model_name = "a";
  a.dbt_cloud_job_ids = JobIdSet{};
  const auto text = compiled_asset_yaml(a);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("\"dbtCloudJobIds\": []"));
  const auto read = read_compiled_asset(*text);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->spec.dbt_cloud_job_ids.has_value());
  EXPECT_TRUE(read->spec.dbt_cloud_job_ids->empty());
}

// What the writer emits is read by the block reader, as yaml-cpp reads it:
// serve's start reads thousands of these files.
TEST(CompiledAssetFile, IsReadByTheBlockReaderAsYamlCppReadsIt) {
  ResolvedAsset bare;
  bare.metadata.name = "bare";
  bare.model_name = "bare";
  for (const ResolvedAsset& asset : {awkward_asset(), bare}) {
    const auto text = compiled_asset_yaml(asset);
    ASSERT_TRUE(text);
    const auto block = read_block_yaml(*text);
    ASSERT_TRUE(block.has_value()) << *text;
    YamlStream stream(*text);
    const auto expected = stream.next_document();
    ASSERT_TRUE(expected && *expected);
    // tree_difference gives an empty text when the two trees agree; otherwise its text shows where
    // they part.
    EXPECT_EQ(tree_difference(block->root(), (*expected)->root()), "") << *text;
  }
}

// ---- The record made without the text ---------------------------------------------

// Every connection kind with each field set, the Identity's env among them.
std::vector<kind::ResolvedConnection> every_connection() {
  const subprocess::EnvMap env{{"GOOGLE_APPLICATION_CREDENTIALS", "/secret/key.json"}};
  kind::ResolvedDbt dbt{"dbt", "p", "dev", "/profiles", "/creds.yml", env};
  kind::ResolvedBigQuery bq{"bq", "proj", "ds", "exec", "oauth", "/k.json", dur("45s"), "EU", env};
  kind::ResolvedDuckDb duck{"duck", "/data/w.duckdb", env};
  kind::ResolvedSnowflake snow{"snow", "acct", "u", "db", "sch", "wh", "role", "/k.p8", dur("2m"), env};
  kind::ResolvedBigQuery bq_bare{"bq_bare", "proj", "ds", {}, {}, {}, {}, {}, {}};
  kind::ResolvedSnowflake snow_bare{"snow_bare", "acct", "u", "db", "sch", "wh", {}, "/k.p8", {}, {}};
  return {dbt, bq, duck, snow, bq_bare, snow_bare};
}

// Serve takes its assets from the compilation it has just run: the record
// must be what it would have read back from the file written for it.
TEST(CompiledAssetOf, IsWhatTheWrittenFileReadsBackAs) {
  std::vector<std::pair<std::string, ResolvedAsset>> cases;
  cases.emplace_back("awkward texts, BigQuery", awkward_asset());
  ResolvedAsset bare;
  bare.metadata.name = "bare";
  bare.model_name = "bare";
  cases.emplace_back("bare", bare);
  ResolvedAsset empty_ids = bare;
  empty_ids.dbt_cloud_job_ids = JobIdSet{};
  cases.emplace_back("empty job-id set", empty_ids);
  ResolvedAsset no_sync = bare;
  no_sync.spec.auto_sync = false;
  no_sync.model_name = "";
  cases.emplace_back("autoSync off, empty model name", no_sync);
  for (const auto& connection : every_connection()) {
    ResolvedAsset a = awkward_asset();
    a.connection = connection;
    cases.emplace_back(std::string(connection.type_name()) + " " + connection.name(), a);
  }
  for (const auto& [label, asset] : cases) {
    SCOPED_TRACE(label);
    const auto text = compiled_asset_yaml(asset);
    ASSERT_TRUE(text) << text.error().display();
    const auto read = read_compiled_asset(*text);
    ASSERT_TRUE(read) << read.error().display();
    // compiled_asset_of builds the record straight from the asset; it must equal the record read
    // back from the written text, field for field.
    const CompiledAsset made = compiled_asset_of(asset);
    EXPECT_EQ(made, *read) << *text;
    // The env stays out, as it stays out of the file.
    if (made.connection) EXPECT_FALSE(made.connection->identity_env().has_value());
  }
}

// ---- Reading hand-written files -----------------------------------------------------

struct ReadCase {
  std::string_view label;
  std::string text;
  std::string_view outcome;  // "ok" or a part of the error text
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class CompiledAssetRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CompiledAssetRead, FollowsTheReaderRules) {
  const auto read = read_compiled_asset(GetParam().text);
  // An outcome of "ok" asks for success; any other outcome is a piece the error display must
  // contain.
  if (GetParam().outcome == "ok") {
    EXPECT_TRUE(read) << read.error().display();
  } else {
    ASSERT_FALSE(read) << "expected: " << GetParam().outcome;
    EXPECT_THAT(read.error().display(), HasSubstr(std::string(GetParam().outcome)));
  }
}

const std::string kHead = "apiVersion: v\nmetadata: {name: a}\n";
// A well-formed onDrift item at four spaces, to sit under "  onDrift:"; a line appended with six
// spaces lands inside this item.
const std::string kEntry =
    "    - conditions: []\n      conditionsRef: c\n      sync: {run: {type: Command, args: [x]}}\n      syncRefName: s\n";

INSTANTIATE_TEST_SUITE_P(
    CompiledAssetRead, CompiledAssetRead,
    ::testing::Values(
        ReadCase{"unknown keys everywhere", kHead + "kind: [whatever]\nextra: 1\nspec:\n  other: x\n  onDrift:\n" +
                                                kEntry + "      unknown: 1\n",
                 "ok"},
        ReadCase{"no spec", kHead, "missing field `spec`"},
        ReadCase{"no apiVersion", "metadata: {name: a}\nspec: {}\n", "missing field `apiVersion`"},
        ReadCase{"not a mapping", "- a\n", "expected struct CompiledAsset"},
        ReadCase{"empty text", "", "expected struct CompiledAsset"},
        ReadCase{"spec is a list", kHead + "spec: [1]\n", "expected struct CompiledAssetSpec"},
        ReadCase{"entry is a text", kHead + "spec:\n  onDrift: [x]\n", "expected struct ResolvedOnDriftEntry"},
        ReadCase{"entry lacks syncRefName",
                 kHead + "spec:\n  onDrift:\n    - {conditions: [], conditionsRef: c, sync: {run: {type: Command, "
                         "args: [x]}}}\n",
                 "missing field `syncRefName`"},
        ReadCase{"duplicate key", kHead + "spec: {}\nspec: {}\n", "duplicate field `spec`"},
        ReadCase{"bad duration", kHead + "spec: {evaluateCacheTtl: soon}\n", "expected number at 0 at line 3"},
        ReadCase{"job id not a number", kHead + "spec: {dbtCloudJobIds: [x]}\n", "i64"}));

TEST(CompiledAssetRead, DefaultsWhenKeysAreMissing) {
  // The list [2, 1, 2] reads as the set {1, 2}: the duplicate drops and the order is sorted.
  const auto read = read_compiled_asset(kHead + "spec: {dbtCloudJobIds: [2, 1, 2]}\n");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(read->spec.auto_sync);
  EXPECT_FALSE(read->spec.model_name.has_value());
  EXPECT_TRUE(read->spec.upstreams.empty());
  EXPECT_TRUE(read->spec.on_drift.empty());
  EXPECT_FALSE(read->connection.has_value());
  EXPECT_EQ(read->spec.dbt_cloud_job_ids, (JobIdSet{1, 2}));
}

// Unquoted 007, null, true, 2024 and 1.5 keep their written spelling where the field is text, so
// 007 is not read as 7 nor null as absent.
TEST(CompiledAssetRead, PlainScalarsAreTakenAsWritten) {
  // A hand-edited file with plain scalars: text fields take them as texts.
  const auto read = read_compiled_asset("apiVersion: 1\nmetadata: {name: 2024, labels: {a: true}}\n"
                                        "spec: {upstreams: [007, null], modelName: 1.5}\n");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->api_version, "1");
  EXPECT_EQ(read->metadata.name, "2024");
  EXPECT_EQ(read->metadata.labels.at("a"), "true");
  EXPECT_EQ(read->spec.upstreams, (std::vector<std::string>{"007", "null"}));
  EXPECT_EQ(read->spec.model_name, "1.5");
}

}  // namespace
}  // namespace vesk::runtime::compile
