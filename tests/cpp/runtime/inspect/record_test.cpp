/*
 * Covers the JSON form of inspection records. read_inspection, read_inspections and
 * read_json_record parse a SyncInspection with its ComparisonItem and SyncJob lists, and
 * inspection_to_json and inspections_to_json write them back in a Compact or Pretty layout.
 * Reading must keep the kind each number was written as, accept each of the three record types
 * either as a map of keys or as an array of its values in declared order, and bound how deep a
 * value may nest. Absent, repeated or mistyped fields must be refused with a message giving line
 * and column. Written text must read back to an equal record with every number kind intact.
 */
#include "runtime/inspect/record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::runtime::inspect {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------- reading

constexpr std::string_view kFull = R"({
  "schema_version": 2,
  "execution_id": "e1",
  "asset_name": "orders",
  "finished_at": "2025-01-02T12:04:05.678901+09:00",
  "comparisons": [
    {"type": "table row count", "name": "orders", "before": 10, "after": 12.0},
    {"type": "state", "name": "c", "before": null, "after": {"state": "drifted", "reason": "stale", "n": [-1, "2"]}}
  ],
  "jobs": [
    {"job_id": "j1", "statement_type": "INSERT", "details": {"total_bytes": 18446744073709551615, "user": "u", "labels": {"k": "v"}}},
    {"job_id": "", "details": {}}
  ]
})";

// Free-form values come back as json with their keys sorted, so the state object dumps as n,
// reason, state whatever order it was written in.
TEST(InspectRecordRead, ReadsEveryField) {
  const auto read = read_inspection(kFull);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const SyncInspection& r = *read;
  EXPECT_EQ(r.schema_version, 2u);
  EXPECT_EQ(r.execution_id, "e1");
  EXPECT_EQ(r.asset_name, "orders");
  // Kept verbatim as text, fractional seconds and offset included.
  EXPECT_EQ(r.finished_at, "2025-01-02T12:04:05.678901+09:00");
  ASSERT_EQ(r.comparisons.size(), 2u);
  EXPECT_EQ(r.comparisons[0].type, "table row count");
  EXPECT_EQ(r.comparisons[0].name, "orders");
  EXPECT_EQ(r.comparisons[1].before, json(nullptr));
  EXPECT_EQ(r.comparisons[1].after.dump(), R"({"n":[-1,"2"],"reason":"stale","state":"drifted"})");
  ASSERT_EQ(r.jobs.size(), 2u);
  EXPECT_EQ(r.jobs[0].job_id, "j1");
  EXPECT_EQ(r.jobs[0].statement_type, "INSERT");
  // The details map is turned into json for the dump; total_bytes at UINT64_MAX survives as an
  // unsigned number.
  EXPECT_EQ(json(r.jobs[0].details).dump(),
            R"({"labels":{"k":"v"},"total_bytes":18446744073709551615,"user":"u"})");
  EXPECT_EQ(r.jobs[1].job_id, "");
  // The second job has no statement_type key at all and reads as no value, while details may not
  // be left out (see the refusal cases).
  EXPECT_EQ(r.jobs[1].statement_type, std::nullopt);
  EXPECT_TRUE(r.jobs[1].details.empty());
}

// Values keep the kind of number they were written as: 1 and 1.0 must stay
// apart for the changed/unchanged decision.
struct KindCase {
  // Raw JSON text placed as the comparison's before value.
  std::string_view value;
  json::value_t kind;
  // Expected dump, which shows how the number was stored.
  std::string_view dumped;
};

// Prints the raw value text, which doubles as the case name in failures.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.value; }

class InspectRecordValue : public ::testing::TestWithParam<KindCase> {};

TEST_P(InspectRecordValue, KeepsItsKind) {
  // For value 1.0 this builds {"type":"t","name":"n","before":1.0,"after":null}.
  const std::string text = R"({"type":"t","name":"n","before":)" + std::string(GetParam().value) + R"(,"after":null})";
  const auto item = read_json_record<ComparisonItem>(text);
  ASSERT_TRUE(item.has_value()) << item.error().display();
  EXPECT_EQ(item->before.type(), GetParam().kind);
  EXPECT_EQ(item->before.dump(), GetParam().dumped);
}

// Non-negative integers read as unsigned and negatives as signed, down to -9223372036854775808;
// 18446744073709551616, one past the unsigned range, falls back to a float and dumps as
// 1.8446744073709552e+19. 1.0 stays a float and dumps as 1.0, and quoted digits or "null" stay
// text.
INSTANTIATE_TEST_SUITE_P(
    InspectRecordValue, InspectRecordValue,
    ::testing::Values(KindCase{"1", json::value_t::number_unsigned, "1"},
                      KindCase{"1.0", json::value_t::number_float, "1.0"},
                      KindCase{"-1", json::value_t::number_integer, "-1"},
                      KindCase{"-9223372036854775808", json::value_t::number_integer, "-9223372036854775808"},
                      KindCase{"18446744073709551615", json::value_t::number_unsigned, "18446744073709551615"},
                      KindCase{"18446744073709551616", json::value_t::number_float, "1.8446744073709552e+19"},
                      KindCase{"2.5e-7", json::value_t::number_float, "2.5e-07"},
                      KindCase{R"("10")", json::value_t::string, R"("10")"},
                      KindCase{R"("null")", json::value_t::string, R"("null")"},
                      KindCase{"true", json::value_t::boolean, "true"},
                      KindCase{"null", json::value_t::null, "null"},
                      KindCase{R"([1,[]])", json::value_t::array, "[1,[]]"},
                      // A key given twice inside a value takes its later value, as a JSON parser does.
                      KindCase{R"({"b":1,"a":2,"b":3})", json::value_t::object, R"({"a":2,"b":3})"}));

struct FailCase {
  std::string_view label;
  // Whole JSON text to read, either kSmall with one field cut out or written out by hand.
  std::string text;
  // Exact expected message, including line and column.
  std::string_view error;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

// Removes only the first occurrence of part. If part is not found the text comes back unchanged,
// the record then reads successfully and the case fails on ASSERT_FALSE, so each part must match
// kSmall character for character.
std::string without(std::string_view text, std::string_view part) {
  std::string out(text);
  const auto at = out.find(part);
  if (at != std::string::npos) out.erase(at, part.size());
  return out;
}

// Every column in the expected errors below is counted in this exact text: the comparison object
// opens at column 90 and the job object at column 144, so any edit here moves those numbers.
constexpr std::string_view kSmall =
    R"({"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"t","comparisons":[{"type":"t","name":"n","before":1,"after":2}],"jobs":[{"job_id":"j","statement_type":"S","details":{}}]})";

class InspectRecordRefusal : public ::testing::TestWithParam<FailCase> {};

TEST_P(InspectRecordRefusal, ReportsTheFault) {
  const auto read = read_inspection(GetParam().text);
  ASSERT_FALSE(read.has_value()) << GetParam().text;
  EXPECT_EQ(read.error().display(), GetParam().error);
}

// Absent fields are reported at the opening brace of the object that lacks them: column 1 for the
// record, 90 or 144 for the comparison or job, since cutting inside an object does not shift it.
// Duplicate keys point at the repeated key, e.g. column 19 in {"asset_name":"a","asset_name":"b"}
// after the 17-character first pair, even when other fields are absent. Type and value errors
// point at the value itself, e.g. column 19 after {"schema_version":. Array forms need every
// value: a job of two values is refused although map form may leave out statement_type.
INSTANTIATE_TEST_SUITE_P(
    InspectRecordRefusal, InspectRecordRefusal,
    ::testing::Values(
        FailCase{"no schema_version", without(kSmall, R"("schema_version":2,)"), "missing field `schema_version` at line 1 column 1"},
        FailCase{"no execution_id", without(kSmall, R"("execution_id":"e",)"), "missing field `execution_id` at line 1 column 1"},
        FailCase{"no asset_name", without(kSmall, R"("asset_name":"a",)"), "missing field `asset_name` at line 1 column 1"},
        FailCase{"no finished_at", without(kSmall, R"("finished_at":"t",)"), "missing field `finished_at` at line 1 column 1"},
        FailCase{"no comparisons", without(kSmall, R"("comparisons":[{"type":"t","name":"n","before":1,"after":2}],)"),
                 "missing field `comparisons` at line 1 column 1"},
        FailCase{"no jobs", without(kSmall, R"(,"jobs":[{"job_id":"j","statement_type":"S","details":{}}])"),
                 "missing field `jobs` at line 1 column 1"},
        FailCase{"comparison without type", without(kSmall, R"("type":"t",)"), "missing field `type` at line 1 column 90"},
        FailCase{"comparison without name", without(kSmall, R"("name":"n",)"), "missing field `name` at line 1 column 90"},
        FailCase{"comparison without before", without(kSmall, R"("before":1,)"), "missing field `before` at line 1 column 90"},
        FailCase{"comparison without after", without(kSmall, R"(,"after":2)"), "missing field `after` at line 1 column 90"},
        FailCase{"job without job_id", without(kSmall, R"("job_id":"j",)"), "missing field `job_id` at line 1 column 144"},
        FailCase{"job without details", without(kSmall, R"(,"details":{})"), "missing field `details` at line 1 column 144"},
        FailCase{"repeated record key", R"({"asset_name":"a","asset_name":"b"})", "duplicate field `asset_name` at line 1 column 19"},
        FailCase{"repeated comparison key", R"({"comparisons":[{"before":1,"before":1}]})", "duplicate field `before` at line 1 column 29"},
        FailCase{"repeated job key", R"({"jobs":[{"statement_type":null,"statement_type":null}]})",
                 "duplicate field `statement_type` at line 1 column 33"},
        FailCase{"repeated key of a record that lacks others", R"({"jobs":[],"jobs":[]})", "duplicate field `jobs` at line 1 column 12"},
        FailCase{"record as an array of too few values", R"([2,"e","a","t",[]])",
                 "invalid length 5, expected struct SyncInspection with 6 elements at line 1 column 1"},
        FailCase{"comparison as an array of too many values", R"({"comparisons":[["t","n",1,2,3]]})",
                 "invalid length 5, expected struct ComparisonItem with 4 elements at line 1 column 17"},
        FailCase{"job as an array of two values", R"({"jobs":[["j1",null]]})",
                 "invalid length 2, expected struct SyncJob with 3 elements at line 1 column 10"},
        FailCase{"job as an array of four values", R"({"jobs":[["j1",null,{},1]]})",
                 "invalid length 4, expected struct SyncJob with 3 elements at line 1 column 10"},
        FailCase{"array value of the wrong type", R"([2,7,"a","t",[],[]])",
                 "invalid type: integer `7`, expected a string at line 1 column 4"},
        FailCase{"job as a text", R"({"jobs":["j1"]})", "invalid type: string \"j1\", expected struct SyncJob at line 1 column 10"},
        FailCase{"details as a list", R"({"jobs":[{"details":[]}]})", "invalid type: sequence, expected a map at line 1 column 21"},
        FailCase{"negative schema_version", R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        FailCase{"schema_version past 32 bits", R"({"schema_version":4294967296})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        FailCase{"texts are texts", R"({"execution_id":7})", "invalid type: integer `7`, expected a string at line 1 column 17"},
        FailCase{"statement type as a number", R"({"jobs":[{"statement_type":1}]})",
                 "invalid type: integer `1`, expected a string at line 1 column 28"}));

// Reading puts no limit on schema_version inside the u32 range: 0 and 4294967295 both read back
// unchanged, while 4294967296 is refused above.
TEST(InspectRecordRead, SchemaVersionAnyValueIsAccepted) {
  for (const std::uint32_t version : {0u, 1u, 2u, 7u, 4294967295u}) {
    const std::string text = R"({"schema_version":)" + std::to_string(version) +
                             R"(,"execution_id":"e","asset_name":"a","finished_at":"t","comparisons":[],"jobs":[]})";
    const auto read = read_inspection(text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->schema_version, version);
  }
}

// Each record may be given as the array of its values in key order.
TEST(InspectRecordRead, RecordsAsArraysOfValues) {
  // Values come in declared order: schema_version, execution_id, asset_name, finished_at,
  // comparisons, jobs. The nested comparisons and jobs are arrays too, and a job's null second
  // value becomes no statement type.
  const auto read = read_inspection(R"([2,"e","a","t",[["t","n",1,2.0]],[["j1",null,{"x":1}],["j2","QUERY",{}]]])");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->schema_version, 2u);
  EXPECT_EQ(read->execution_id, "e");
  EXPECT_EQ(read->asset_name, "a");
  EXPECT_EQ(read->finished_at, "t");
  ASSERT_EQ(read->comparisons.size(), 1u);
  EXPECT_EQ(read->comparisons[0], (ComparisonItem{"t", "n", json(1), json(2.0)}));
  // The array form still keeps 2.0 a float.
  EXPECT_TRUE(read->comparisons[0].after.is_number_float());
  ASSERT_EQ(read->jobs.size(), 2u);
  EXPECT_EQ(read->jobs[0], (SyncJob{"j1", std::nullopt, {{"x", json(1)}}}));
  EXPECT_EQ(read->jobs[1], (SyncJob{"j2", "QUERY", {}}));
  // A comparison as an array inside a record written as a map.
  const auto mixed = read_json_record<ComparisonItem>(R"(["t","n",null,{"k":[1]}])");
  ASSERT_TRUE(mixed.has_value()) << mixed.error().display();
  EXPECT_EQ(mixed->after.dump(), R"({"k":[1]})");
}

TEST(InspectRecordRead, ListOfRecords) {
  // read_inspections takes a JSON array of records, here two copies of kSmall; an empty array
  // gives an empty list rather than an error.
  const auto read = read_inspections("[" + std::string(kSmall) + "," + std::string(kSmall) + "]");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->size(), 2u);
  const auto empty = read_inspections("[]");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

// Nesting inside a value is bounded, so no record can exhaust the stack.
TEST(InspectRecordRead, ValueNestingIsBounded) {
  // Builds a before value of depth nested empty arrays, e.g. depth 2 gives [[]].
  auto with_before = [](std::size_t depth) {
    return R"({"type":"t","name":"n","after":null,"before":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_json_record<ComparisonItem>(with_before(kMaxValueDepth)).has_value());
  const auto deeper = read_json_record<ComparisonItem>(with_before(kMaxValueDepth + 1));
  ASSERT_FALSE(deeper.has_value());
  // The message names 256 levels; the 45-character prefix puts the first [ at column 46, so column
  // 302 is the 257th [, the first one past the limit.
  EXPECT_EQ(deeper.error().display(), "a value nested deeper than 256 levels at line 1 column 302");
  // A million levels must fail with the same limit message instead of nesting that deep; only the
  // prefix is checked.
  const auto far = read_json_record<ComparisonItem>(with_before(1'000'000));
  ASSERT_FALSE(far.has_value());
  EXPECT_TRUE(far.error().display().starts_with("a value nested deeper than 256 levels")) << far.error().display();
}

// ---------------------------------------------------------------- writing

SyncInspection sample() {
  // Mixes the integer 10 with the float 12.0, a null before, an object written z before a, a job
  // without a statement type and a job with empty details.
  SyncInspection r;
  r.schema_version = 2;
  r.execution_id = "e1";
  r.asset_name = "orders";
  r.finished_at = "2025-01-02T12:04:05.678901+09:00";
  r.comparisons.push_back(ComparisonItem{"table row count", "orders", json(10), json(12.0)});
  r.comparisons.push_back(ComparisonItem{"state", "c", json(nullptr), json::parse(R"({"z":1,"a":[true]})")});
  // Details given as user then bytes; the written text lists them sorted, bytes first.
  r.jobs.push_back(SyncJob{"j1", std::nullopt, {{"user", json("u")}, {"bytes", json(5)}}});
  r.jobs.push_back(SyncJob{"j2", "INSERT", {}});
  return r;
}

// Pretty uses two-space indents and keeps the record's declared field order, while keys inside
// free-form values come out sorted. 12.0 is written as 12.0, not 12, so its float kind survives,
// and an absent statement type is written as null rather than left out.
TEST(InspectRecordWrite, PrettyKeepsDeclaredOrderAndWritesAbsentStatementTypeAsNull) {
  EXPECT_EQ(inspection_to_json(sample(), JsonLayout::Pretty),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"execution_id\": \"e1\",\n"
            "  \"asset_name\": \"orders\",\n"
            "  \"finished_at\": \"2025-01-02T12:04:05.678901+09:00\",\n"
            "  \"comparisons\": [\n"
            "    {\n"
            "      \"type\": \"table row count\",\n"
            "      \"name\": \"orders\",\n"
            "      \"before\": 10,\n"
            "      \"after\": 12.0\n"
            "    },\n"
            "    {\n"
            "      \"type\": \"state\",\n"
            "      \"name\": \"c\",\n"
            "      \"before\": null,\n"
            "      \"after\": {\n"
            "        \"a\": [\n"
            "          true\n"
            "        ],\n"
            "        \"z\": 1\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"job_id\": \"j1\",\n"
            "      \"statement_type\": null,\n"
            "      \"details\": {\n"
            "        \"bytes\": 5,\n"
            "        \"user\": \"u\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"job_id\": \"j2\",\n"
            "      \"statement_type\": \"INSERT\",\n"
            "      \"details\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Empty lists are written as [] on one line even in Pretty; Compact writes no whitespace at all,
// and an empty list of records is just [].
TEST(InspectRecordWrite, EmptyListsAndCompactList) {
  SyncInspection r;
  r.schema_version = 2;
  r.execution_id = "e";
  r.asset_name = "a";
  r.finished_at = "t";
  EXPECT_EQ(inspection_to_json(r, JsonLayout::Pretty),
            "{\n  \"schema_version\": 2,\n  \"execution_id\": \"e\",\n  \"asset_name\": \"a\",\n"
            "  \"finished_at\": \"t\",\n  \"comparisons\": [],\n  \"jobs\": []\n}");
  EXPECT_EQ(inspections_to_json({r, r}, JsonLayout::Compact),
            R"([{"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"t","comparisons":[],"jobs":[]},)"
            R"({"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"t","comparisons":[],"jobs":[]}])");
  EXPECT_EQ(inspections_to_json({}, JsonLayout::Compact), "[]");
}

TEST(InspectRecordWrite, ReadsBackWhatItWrites) {
  const SyncInspection original = sample();
  for (const auto layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    // Each layout's text is read back and compared with the original as a whole record.
    const auto back = read_inspection(inspection_to_json(original, layout));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, original);
    // Equality of JSON numbers ignores their kind; the kinds must survive too.
    EXPECT_TRUE(back->comparisons[0].before.is_number_integer());
    EXPECT_TRUE(back->comparisons[0].after.is_number_float());
  }
}

}  // namespace
}  // namespace vesk::runtime::inspect
