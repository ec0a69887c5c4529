/*
 * Reads YAML and JSON text into the sample records and checks two things: the values that come
 * out, and the exact error text. That error text names the fault, the expected type or record
 * description, and a one-based line and column. read_yaml parses one document and passes its root
 * to read_record. yaml_outcome and json_outcome reduce a read to "ok" or the displayed error, so
 * parameterised tables can compare plain strings. The tables cover error messages, integer ranges
 * and the Typed against Direct scalar modes. Single tests cover defaults, null optionals, unknown
 * and repeated keys, tag placement, the manifest envelope and read_record_without.
 */
#include <gtest/gtest.h>

#include <string>

#include "record_samples.hpp"
#include "support/yaml_tree.hpp"

namespace vesk {
namespace {

using namespace sample;

// The mode defaults to Typed. Parse failures propagate through VESK_TRY. A stream with no document
// becomes a "no document" error at a default Position, not a read of a null root.
template <class T>
ReadResult<T> read_yaml(std::string text, ScalarMode mode = ScalarMode::Typed) {
  VESK_TRY(auto doc, read_single_yaml_document(std::move(text)));
  if (!doc) return std::unexpected(ReadError{"no document", Position{}});
  return read_record<T>(doc->root(), mode);
}

// The displayed error includes " at line L column C", so the table messages must carry exact
// positions.
template <class T>
std::string yaml_outcome(std::string_view text) {
  auto r = read_yaml<T>(std::string(text));
  return r ? "ok" : r.error().display();
}

template <class T>
std::string json_outcome(std::string_view text) {
  auto r = read_json_record<T>(text);
  return r ? "ok" : r.error().display();
}

// One message case: the record type is picked by the reader function.
struct MessageCase {
  std::string_view label;
  // A function pointer to one yaml_outcome or json_outcome instance, which lets one table mix
  // Meta, Config, Condition and other record types.
  std::string (*read)(std::string_view);
  std::string_view text;
  std::string_view message;
};

// gtest prints a parameter with this, so a failing case shows its label instead of raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, NameTheFaultAndWhereItIs) { EXPECT_EQ(GetParam().read(GetParam().text), GetParam().message); }

// Positions point at the value that is wrong (after "name: " that is column 7), at the repeated
// key for duplicates, and at the mapping start for missing fields. A bare "---" gives a null
// document at column 4. A number past u64 is reported as floating point, and "007" as a string.
INSTANTIATE_TEST_SUITE_P(
    Yaml, Messages,
    ::testing::Values(
        // invalid type, every found form
        MessageCase{"integer", yaml_outcome<Meta>, "name: 2024\n",
                    "invalid type: integer `2024`, expected a string at line 1 column 7"},
        MessageCase{"hex integer", yaml_outcome<Meta>, "name: 0x1F\n",
                    "invalid type: integer `31`, expected a string at line 1 column 7"},
        MessageCase{"boolean", yaml_outcome<Meta>, "name: True\n",
                    "invalid type: boolean `true`, expected a string at line 1 column 7"},
        MessageCase{"float", yaml_outcome<Meta>, "name: 1.50\n",
                    "invalid type: floating point `1.5`, expected a string at line 1 column 7"},
        MessageCase{"null", yaml_outcome<Meta>, "name: ~\n", "invalid type: unit value, expected a string at line 1 column 7"},
        MessageCase{"empty", yaml_outcome<Meta>, "labels: {}\nname:\n",
                    "invalid type: unit value, expected a string at line 2 column 6"},
        MessageCase{"sequence", yaml_outcome<Meta>, "name: [a]\n",
                    "invalid type: sequence, expected a string at line 1 column 7"},
        MessageCase{"map", yaml_outcome<Meta>, "name: {a: b}\n", "invalid type: map, expected a string at line 1 column 7"},
        MessageCase{"string", yaml_outcome<Config>, "enabled: \"true\"\n",
                    "invalid type: string \"true\", expected a boolean at line 1 column 10"},
        MessageCase{"null boolean", yaml_outcome<Config>, "enabled:\n",
                    "invalid type: unit value, expected a boolean at line 1 column 9"},
        MessageCase{"record", yaml_outcome<Config>, "backend: 5\n",
                    "invalid type: integer `5`, expected struct BackendConfig at line 1 column 10"},
        MessageCase{"whole document", yaml_outcome<Meta>, "hello\n",
                    "invalid type: string \"hello\", expected struct Metadata at line 1 column 1"},
        MessageCase{"null document", yaml_outcome<Meta>, "---\n",
                    "invalid type: unit value, expected struct Metadata at line 1 column 4"},
        MessageCase{"map key", yaml_outcome<Meta>, "name: x\nlabels:\n  2024: a\n",
                    "invalid type: integer `2024`, expected a string at line 3 column 3"},
        MessageCase{"map value", yaml_outcome<Meta>, "name: x\nannotations: {a: false}\n",
                    "invalid type: boolean `false`, expected a string at line 2 column 18"},
        MessageCase{"list item", yaml_outcome<Condition>, "type: Command\nname: c\nrun: [ls, 5]\n",
                    "invalid type: integer `5`, expected a string at line 3 column 11"},
        MessageCase{"null map", yaml_outcome<Condition>, "type: Command\nname: c\nrun: [ls]\nenv: null\n",
                    "invalid type: unit value, expected a map at line 4 column 6"},
        MessageCase{"not a list", yaml_outcome<Condition>, "type: Command\nname: c\nrun: ls\n",
                    "invalid type: string \"ls\", expected a sequence at line 3 column 6"},
        MessageCase{"tag mismatch", yaml_outcome<Meta>, "name: !!int abc\n",
                    "invalid value: string \"abc\", expected a value of tag !!int at line 1 column 7"},
        // numbers
        MessageCase{"negative u64", yaml_outcome<Config>, "lockTtlSeconds: -1\n",
                    "invalid value: integer `-1`, expected u64 at line 1 column 17"},
        MessageCase{"u32 overflow", yaml_outcome<Config>, "lockRetryMaxAttempts: 4294967296\n",
                    "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        MessageCase{"u64 overflow", yaml_outcome<Config>, "lockTtlSeconds: 18446744073709551616\n",
                    "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 17"},
        MessageCase{"fraction", yaml_outcome<Config>, "lockTtlSeconds: 1.0\n",
                    "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
        MessageCase{"quoted number", yaml_outcome<Config>, "lockTtlSeconds: '5'\n",
                    "invalid type: string \"5\", expected u64 at line 1 column 17"},
        MessageCase{"list for number", yaml_outcome<Config>, "lockTtlSeconds: [1]\n",
                    "invalid type: sequence, expected u64 at line 1 column 17"},
        MessageCase{"text for float", yaml_outcome<Config>, "ratio: half\n",
                    "invalid type: string \"half\", expected f64 at line 1 column 8"},
        // keys
        MessageCase{"duplicate", yaml_outcome<Meta>, "name: x\nname: y\n", "duplicate field `name` at line 2 column 1"},
        MessageCase{"duplicate nested", yaml_outcome<Config>, "backend:\n  type: s3\n  type: gcs\n",
                    "duplicate field `type` at line 3 column 3"},
        MessageCase{"missing", yaml_outcome<Meta>, "labels: {}\n", "missing field `name` at line 1 column 1"},
        MessageCase{"duplicate before missing", yaml_outcome<Meta>, "labels: {}\nlabels: {}\n",
                    "duplicate field `labels` at line 2 column 1"},
        MessageCase{"missing nested", yaml_outcome<Config>, "notify:\n  channels: x\n",
                    "missing field `channel` at line 2 column 3"},
        MessageCase{"first missing in declared order", yaml_outcome<Condition>, "type: Freshness\n",
                    "missing field `name` at line 1 column 1"},
        MessageCase{"second missing in declared order", yaml_outcome<Condition>, "name: n\ntype: Freshness\n",
                    "missing field `maxAge` at line 1 column 1"},
        MessageCase{"wrong value before missing", yaml_outcome<Condition>, "type: Freshness\ncolumn: 5\n",
                    "invalid type: integer `5`, expected a string at line 2 column 9"},
        // enumerations and tags
        MessageCase{"enum, two texts", yaml_outcome<Config>, "format: csv\n",
                    "unknown variant `csv`, expected `jsonl` or `duckdb` at line 1 column 9"},
        MessageCase{"enum, case counts", yaml_outcome<Config>, "format: JSONL\n",
                    "unknown variant `JSONL`, expected `jsonl` or `duckdb` at line 1 column 9"},
        MessageCase{"tag, two", yaml_outcome<Status>, "reason: r\nstate: Ready\n",
                    "unknown variant `Ready`, expected `ready` or `drifted` at line 2 column 8"},
        MessageCase{"tag, three", yaml_outcome<Condition>, "name: a\ntype: sql\n",
                    "unknown variant `sql`, expected one of `Freshness`, `SQL`, `Command` at line 2 column 7"},
        MessageCase{"tag missing", yaml_outcome<Status>, "reason: r\n", "missing field `state` at line 1 column 1"},
        MessageCase{"tag twice", yaml_outcome<Condition>, "name: a\ntype: SQL\nquery: q\ntype: SQL\n",
                    "duplicate field `type` at line 4 column 1"},
        MessageCase{"tag not text", yaml_outcome<Condition>, "type: 5\n",
                    "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        MessageCase{"tagged not a map", yaml_outcome<Condition>, "- type\n",
                    "invalid type: sequence, expected internally tagged enum DesiredCondition at line 1 column 1"},
        MessageCase{"alternative field missing", yaml_outcome<Status>, "state: drifted\n",
                    "missing field `reason` at line 1 column 1"},
        MessageCase{"envelope kind", yaml_outcome<Kind>, "kind: asset\n",
                    "unknown variant `asset`, expected one of `Asset`, `Conditions`, `Sync` at line 1 column 7"},
        MessageCase{"envelope spec", yaml_outcome<Kind>, "apiVersion: v\nkind: Asset\nmetadata: {name: a}\n",
                    "missing field `spec` at line 1 column 1"},
        MessageCase{"envelope not a map", yaml_outcome<Kind>, "~\n",
                    "invalid type: unit value, expected internally tagged enum VeskKind at line 1 column 1"},
        MessageCase{"deep in the envelope", yaml_outcome<Kind>,
                    "kind: Sync\napiVersion: v\nmetadata: {name: a}\nspec:\n  - type: SQL\n    name: n\n    query: 1\n",
                    "invalid type: integer `1`, expected a string at line 7 column 12"},
        // a field's own codec or reader
        MessageCase{"field codec", yaml_outcome<Config>, "timeout: soon\n", "invalid duration \"soon\" at line 1 column 10"},
        MessageCase{"field codec type", yaml_outcome<Config>, "timeout: 5\n",
                    "invalid type: integer `5`, expected a string at line 1 column 10"},
        MessageCase{"reader hook", yaml_outcome<Config>, "graceSeconds: 5m\n",
                    "invalid duration \"5m\" at line 1 column 15"}));

// The JSON reader produces the same message forms with JSON positions; for example "state"
// repeated at column 18 points at the second key. A syntax error passes the parser's own text
// through, with a position added.
INSTANTIATE_TEST_SUITE_P(
    Json, Messages,
    ::testing::Values(
        MessageCase{"missing", json_outcome<Status>, R"({"state": "drifted"})", "missing field `reason` at line 1 column 1"},
        MessageCase{"duplicate tag", json_outcome<Status>, R"({"state":"ready","state":"ready"})",
                    "duplicate field `state` at line 1 column 18"},
        MessageCase{"duplicate field", json_outcome<Meta>, "{\"name\": \"a\",\n \"name\": \"b\"}",
                    "duplicate field `name` at line 2 column 2"},
        MessageCase{"integer", json_outcome<Status>, R"({"reason": 5, "state": "drifted"})",
                    "invalid type: integer `5`, expected a string at line 1 column 12"},
        MessageCase{"string for boolean", json_outcome<Config>, R"({"enabled": "true"})",
                    "invalid type: string \"true\", expected a boolean at line 1 column 13"},
        MessageCase{"null for text", json_outcome<Meta>, R"({"name": null})",
                    "invalid type: unit value, expected a string at line 1 column 10"},
        MessageCase{"array for record", json_outcome<Meta>, "[1]", "invalid type: sequence, expected struct Metadata at line 1 column 1"},
        MessageCase{"negative", json_outcome<Config>, R"({"lockTtlSeconds": -3})",
                    "invalid value: integer `-3`, expected u64 at line 1 column 20"},
        MessageCase{"unknown state", json_outcome<Status>, R"({"state": "Ready"})",
                    "unknown variant `Ready`, expected `ready` or `drifted` at line 1 column 11"},
        MessageCase{"syntax", json_outcome<Meta>, R"({"name": "a",})",
                    "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 14"}));

// An empty mapping reads into a Config made of record_fields defaults. enabled becomes true and
// lock_ttl 3600, not the in-class false and 0.
TEST(RecordReader, FillsDefaultsForAbsentKeys) {
  auto config = read_yaml<Config>("{}");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->backend.type, "local");
  EXPECT_FALSE(config->backend.bucket.has_value());
  EXPECT_FALSE(config->slack.has_value());
  EXPECT_FALSE(config->max_controllers.has_value());
  EXPECT_EQ(config->lock_ttl, 3600u);
  EXPECT_EQ(config->attempts, 3u);
  EXPECT_EQ(config->format, Format::Jsonl);
  EXPECT_EQ(config->ratio, 0.25);
  EXPECT_TRUE(config->enabled);
  EXPECT_EQ(config->timeout.value, 3600u);
}

// Covers hex ("0x10" is 16), the largest u32, a capitalised boolean, an integer taken as f64, the
// timeout codec and the graceSeconds hook reading "30s" as 30.
TEST(RecordReader, ReadsEveryKindOfMember) {
  auto config = read_yaml<Config>(
      "backend: {type: s3, bucket: b}\n"
      "notify: {channel: '#ops'}\n"
      "maxControllers: 0x10\n"
      "lockTtlSeconds: 60\n"
      "lockRetryMaxAttempts: 4294967295\n"
      "format: duckdb\n"
      "ratio: 2\n"
      "enabled: FALSE\n"
      "timeout: 90s\n"
      "graceSeconds: 30s\n");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->backend, (Backend{"s3", "b"}));
  EXPECT_EQ(config->slack, (Slack{"#ops"}));
  EXPECT_EQ(config->max_controllers, 16u);
  EXPECT_EQ(config->lock_ttl, 60u);
  EXPECT_EQ(config->attempts, 4294967295u);
  EXPECT_EQ(config->format, Format::Duckdb);
  EXPECT_EQ(config->ratio, 2.0);
  EXPECT_FALSE(config->enabled);
  EXPECT_EQ(config->timeout.value, 90u);
  EXPECT_EQ(config->grace, 30u);
}

TEST(RecordReader, NullOrAbsentOptionalsAreEmpty) {
  // Four forms that must all leave optionals empty: the key absent, "~" or "null", an empty value,
  // and an explicit !!null tag.
  for (const char* text : {"{}", "maxControllers: ~\nnotify: null\ngraceSeconds: ~\n", "maxControllers:\nnotify:\n",
                           "maxControllers: !!null ''\n"}) {
    auto config = read_yaml<Config>(text);
    ASSERT_TRUE(config.has_value()) << text << ": " << config.error().display();
    EXPECT_FALSE(config->max_controllers.has_value()) << text;
    EXPECT_FALSE(config->slack.has_value()) << text;
    EXPECT_FALSE(config->grace.has_value()) << text;
  }
}

TEST(RecordReader, IgnoresUnknownKeysEvenRepeated) {
  // Unknown keys are skipped even when repeated or non-scalar, including a complex sequence key.
  auto meta = read_yaml<Meta>("status: 1\nname: a\nstatus: [x]\nnamespace: {deep: [1, 2]}\n? [complex]\n: key\n");
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_EQ(meta->name, "a");
}

TEST(RecordReader, AKeyGivenTwiceInAMapTakesTheLaterValue) {
  // Inside a map member a repeated key is not an error: "team" ends as "b". A repeated record
  // field, by contrast, fails as a duplicate.
  auto meta = read_yaml<Meta>("name: x\nlabels:\n  team: a\n  tier: '1'\n  team: b\n");
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_EQ(meta->labels, (std::map<std::string, std::string>{{"team", "b"}, {"tier", "1"}}));
}

TEST(RecordReader, QuotingAndTagsMakeTexts) {
  // Expected to fail: a block scalar inside a flow mapping is not valid YAML.
  auto meta = read_yaml<Meta>("name: '2024'\nlabels: {'true': !!str 5, \"null\": \"\", k: |\n  two\n  lines\n}\n");
  // A block scalar inside a flow mapping is not YAML; the same in block form is.
  EXPECT_FALSE(meta.has_value());
  // Quoting keeps '2024' as text, !!str turns 5 into "5", and the literal block keeps its final
  // newline.
  meta = read_yaml<Meta>("name: '2024'\nlabels:\n  'true': !!str 5\n  \"null\": \"\"\n  k: |\n    two\n    lines\n");
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_EQ(meta->name, "2024");
  EXPECT_EQ(meta->labels,
            (std::map<std::string, std::string>{{"true", "5"}, {"null", ""}, {"k", "two\nlines\n"}}));
}

TEST(RecordReader, TheTagMayStandAnywhere) {
  // The same Sql record must come out with the tag first, in the middle and last.
  for (const char* text : {"type: SQL\nname: n\nquery: q\n", "name: n\ntype: SQL\nquery: q\n",
                           "name: n\nquery: q\ntype: SQL\n"}) {
    auto condition = read_yaml<Condition>(text);
    ASSERT_TRUE(condition.has_value()) << text << condition.error().display();
    ASSERT_TRUE(std::holds_alternative<Sql>(*condition)) << text;
    EXPECT_EQ(std::get<Sql>(*condition), (Sql{"n", "q", std::nullopt}));
  }
  // Keys of other alternatives are unknown keys here.
  auto command = read_yaml<Condition>("name: c\nquery: dropped\nrun: [ls, -l]\nenv: {A: '1', A: '2'}\ntype: Command\n");
  ASSERT_TRUE(command.has_value()) << command.error().display();
  EXPECT_EQ(std::get<Command>(*command), (Command{"c", {"ls", "-l"}, {{"A", "2"}}}));
}

TEST(RecordReader, AReadyStatusIgnoresAReason) {
  // reason 5 would be a type error for Drifted, but Ready has no fields, so it is ignored.
  auto status = read_json_record<Status>(R"({"reason": 5, "state": "ready"})");
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_TRUE(std::holds_alternative<Ready>(*status));
}

TEST(RecordReader, ReadsAManifestEnvelopeByItsKind) {
  // kind comes last and still picks index 1 (Conditions). The unknown status key is ignored, and
  // the flow-mapped spec item reads as an Sql condition.
  auto kind = read_yaml<Kind>(
      "apiVersion: vesk.dev/v1alpha1\n"
      "metadata: {name: checks}\n"
      "spec:\n"
      "  - {type: SQL, name: rows, query: select 1}\n"
      "kind: Conditions\n"
      "status: ignored\n");
  ASSERT_TRUE(kind.has_value()) << kind.error().display();
  ASSERT_EQ(kind->index(), 1u);
  const auto& doc = std::get<1>(*kind);
  EXPECT_EQ(doc.api_version, "vesk.dev/v1alpha1");
  EXPECT_EQ(doc.metadata.name, "checks");
  ASSERT_EQ(doc.spec.size(), 1u);
  EXPECT_EQ(std::get<Sql>(doc.spec[0]).query, "select 1");
}

// read_record_without passes over every entry with the named key.
TEST(RecordReader, ReadsAMappingWithoutAConsumedKey) {
  auto doc = read_single_yaml_document("name: a\nname: b\nlabels: {x: y}\n");
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  // The consumed key is passed over: no duplicate, and it counts as absent.
  auto without = read_record_without<Meta>((*doc)->root(), "name");
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().display(), "missing field `name` at line 1 column 1");
  // Skipping "labels" leaves the two name keys, so the second one is reported as a duplicate.
  auto rest = read_record_without<Meta>((*doc)->root(), "labels");
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().display(), "duplicate field `name` at line 2 column 1");
}

struct IntegerCase {
  std::string_view yaml;
  // Compared against error().message, not display(), so no position is included.
  std::string_view outcome;  // "ok" or the message without position
};

class Integers : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(Integers, AreRangeChecked) {
  auto counters = read_yaml<Counters>(std::string(GetParam().yaml));
  EXPECT_EQ(counters ? "ok" : counters.error().message, GetParam().outcome) << GetParam().yaml;
}

// Each width is tested at its limits and one past them: the limit reads, and one past gives
// "invalid value". Hex, binary and octal (0o) prefixes read as integers, "007" stays a string,
// "-0" fits u8, and f64 takes integers and -.inf but not null.
INSTANTIATE_TEST_SUITE_P(
    Table, Integers,
    ::testing::Values(IntegerCase{"i8: -128", "ok"}, IntegerCase{"i8: 127", "ok"},
                      IntegerCase{"i8: -129", "invalid value: integer `-129`, expected i8"},
                      IntegerCase{"i8: 128", "invalid value: integer `128`, expected i8"},
                      IntegerCase{"u8: 0xFF", "ok"}, IntegerCase{"u8: 256", "invalid value: integer `256`, expected u8"},
                      IntegerCase{"u8: -0", "ok"}, IntegerCase{"u32: 0b11", "ok"},
                      IntegerCase{"i32: -2147483648", "ok"},
                      IntegerCase{"i32: -2147483649", "invalid value: integer `-2147483649`, expected i32"},
                      IntegerCase{"i64: -9223372036854775808", "ok"},
                      IntegerCase{"i64: 9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
                      IntegerCase{"u64: 18446744073709551615", "ok"}, IntegerCase{"u64: 0o777", "ok"},
                      IntegerCase{"u64: 007", "invalid type: string \"007\", expected u64"},
                      IntegerCase{"u64: true", "invalid type: boolean `true`, expected u64"},
                      IntegerCase{"f64: 3", "ok"}, IntegerCase{"f64: -.inf", "ok"}, IntegerCase{"f64: 1e-3", "ok"},
                      IntegerCase{"f64: ~", "invalid type: unit value, expected f64"}));

TEST(RecordReader, IntegerValuesLandExactly) {
  // Checks that values at the extremes are stored without loss, for example i64 minimum and u64
  // maximum.
  auto counters = read_yaml<Counters>("i8: -128\nu8: 255\ni32: -7\nu32: 0xFFFFFFFF\ni64: -9223372036854775808\n"
                                      "u64: 18446744073709551615\nf64: 3\n");
  ASSERT_TRUE(counters.has_value()) << counters.error().display();
  EXPECT_EQ(counters->i8, -128);
  EXPECT_EQ(counters->u8, 255);
  EXPECT_EQ(counters->i32, -7);
  EXPECT_EQ(counters->u32, 0xFFFFFFFFu);
  EXPECT_EQ(counters->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(counters->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(counters->f64, 3.0);
}

// Typed reading refuses what direct reading takes as text.
struct ModeCase {
  std::string_view yaml;
  // Either "ok" or the full displayed error.
  std::string_view typed;  // outcome of typed reading
  // Fields not named keep Texts' empty defaults, so maybe must be absent unless the case sets it.
  Texts direct;            // the record direct reading gives
};

class Modes : public ::testing::TestWithParam<ModeCase> {};

// The same text is read twice. Typed reading may refuse non-string scalars, while Direct reading
// must always succeed and keep each scalar's source text.
TEST_P(Modes, DirectReadingTakesEveryScalarAsItsText) {
  auto typed = read_yaml<Texts>(std::string(GetParam().yaml));
  EXPECT_EQ(typed ? "ok" : typed.error().display(), GetParam().typed);
  auto direct = read_yaml<Texts>(std::string(GetParam().yaml), ScalarMode::Direct);
  ASSERT_TRUE(direct.has_value()) << direct.error().display();
  EXPECT_EQ(*direct, GetParam().direct);
}

// Direct reading keeps "0x1F" and "1.50" unchanged and turns "~" into the text "~" for text. An
// empty value becomes "". An optional given null stays absent in both modes, while a quoted 'null'
// becomes the text "null". "yes" is text even in Typed mode.
INSTANTIATE_TEST_SUITE_P(
    Table, Modes,
    ::testing::Values(
        ModeCase{"text: 2024\n", "invalid type: integer `2024`, expected a string at line 1 column 7", Texts{.text = "2024"}},
        ModeCase{"text: 0x1F\n", "invalid type: integer `31`, expected a string at line 1 column 7", Texts{.text = "0x1F"}},
        ModeCase{"text: 1.50\n", "invalid type: floating point `1.5`, expected a string at line 1 column 7",
                 Texts{.text = "1.50"}},
        ModeCase{"text: yes\n", "ok", Texts{.text = "yes"}},
        ModeCase{"text: ~\n", "invalid type: unit value, expected a string at line 1 column 7", Texts{.text = "~"}},
        ModeCase{"text:\nmaybe: ~\n", "invalid type: unit value, expected a string at line 1 column 6", Texts{.text = ""}},
        ModeCase{"text: # nothing\nmaybe: ~\n", "invalid type: unit value, expected a string at line 2 column 1",
                 Texts{.text = ""}},
        ModeCase{"text: x\nlist: [true, Null, 007, '']\n",
                 "invalid type: boolean `true`, expected a string at line 2 column 8",
                 Texts{.text = "x", .list = {"true", "Null", "007", ""}}},
        ModeCase{"text: x\nmap: {1: false}\nmaybe: 5\n",
                 "invalid type: integer `1`, expected a string at line 2 column 7",
                 Texts{.text = "x", .map = {{"1", "false"}}, .maybe = "5"}},
        ModeCase{"text: x\nmaybe: null\n", "ok", Texts{.text = "x"}},
        ModeCase{"text: x\nmaybe: 'null'\n", "ok", Texts{.text = "x", .maybe = "null"}}));

TEST(RecordReader, DirectReadingParsesNumbersAndFlagsFromAnyScalar) {
  // In Direct mode, quoted scalars are parsed as numbers and booleans when the field asks for one.
  auto config = read_yaml<Config>("lockTtlSeconds: '42'\nenabled: \"true\"\nformat: duckdb\n", ScalarMode::Direct);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->lock_ttl, 42u);
  EXPECT_TRUE(config->enabled);
  EXPECT_EQ(config->format, Format::Duckdb);
  // Text that is not a number is still refused, with the same invalid-type message and position as
  // Typed mode.
  auto bad = read_yaml<Config>("lockTtlSeconds: soon\n", ScalarMode::Direct);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "invalid type: string \"soon\", expected u64 at line 1 column 17");
}

}  // namespace
}  // namespace vesk
