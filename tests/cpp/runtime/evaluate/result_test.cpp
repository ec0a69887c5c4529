/*
 * Tests the three writers, the two readers and the round trips for asset evaluation results and
 * single condition results. The compact and pretty writers keep the declared key order. The
 * generic writer yields a JSON value whose dump sorts keys. Each writer is checked against literal
 * expected text. The readers are checked for the variants they accept and for the exact error
 * text, with line and column, for each refusal. A local CacheEntry record, given a record_fields
 * specialization, shows that a ConditionResult nested in another record is written and read
 * through the same field table. The ready and drifted helpers build every condition used in the
 * cases.
 */
#include "runtime/evaluate/result.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json_tree.hpp"
#include "support/record.hpp"

namespace vesk::runtime::evaluate {
namespace {

// Builds a condition whose status is ready and so carries no reason; the cases use it to keep
// expected values short.
ConditionResult ready(std::string name, std::string type) {
  return ConditionResult{std::move(name), std::move(type), ConditionStatus::ready()};
}
// Builds a drifted condition; the reason is part of the value, and equality and the readers both
// depend on it being present.
ConditionResult drifted(std::string name, std::string type, std::string reason) {
  return ConditionResult{std::move(name), std::move(type), ConditionStatus::drifted(std::move(reason))};
}

// ---------------------------------------------------------------- writers

// One, two and three replacement characters.
#define FFFD1 "\xEF\xBF\xBD"
// Adjacent string literals concatenate, so each expected text can spell out exactly how many
// replacement characters one invalid run of bytes becomes.
#define FFFD2 FFFD1 FFFD1
#define FFFD3 FFFD1 FFFD1 FFFD1

// One result with its three expected renderings; the compact and pretty texts follow declared
// order, and the generic text follows sorted key order.
struct WriteCase {
  std::string_view label;
  AssetEvalResult result;
  std::string_view compact;
  std::string_view pretty;
  std::string_view generic;
};

// gtest finds PrintTo by argument-dependent lookup when it names a parameter in a failure report;
// printing just the label keeps that report short.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class EvalResultWrite : public ::testing::TestWithParam<WriteCase> {};

// Declared order puts assetName, ready and conditions first and evaluationId last, and only when
// it is set, as the "no conditions, no id" case shows.
TEST_P(EvalResultWrite, CompactKeepsDeclaredOrder) { EXPECT_EQ(to_compact_json(GetParam().result), GetParam().compact); }

// The pretty form indents by two spaces, writes ": " after each key, and ends at the closing brace
// with no trailing newline.
TEST_P(EvalResultWrite, PrettyKeepsDeclaredOrder) { EXPECT_EQ(to_pretty_json(GetParam().result), GetParam().pretty); }

// The generic value's keys come out sorted, as with a plain nlohmann::json object. So conditions
// precedes ready, and reason precedes state, unlike the declared order.
TEST_P(EvalResultWrite, GenericSortsKeys) {
  EXPECT_EQ(dump_json(to_generic_json(GetParam().result), JsonLayout::Compact), GetParam().generic);
}

// What a whole evaluation does: compact text read back as a generic value.
TEST_P(EvalResultWrite, GenericEqualsCompactTextReadBack) {
  // Comparing two JSON values ignores member order, so this checks that the compact text and the
  // generic value hold the same content whatever order each writes.
  const auto reparsed = nlohmann::json::parse(to_compact_json(GetParam().result));
  EXPECT_EQ(to_generic_json(GetParam().result), reparsed);
}

INSTANTIATE_TEST_SUITE_P(
    EvalResultWrite, EvalResultWrite,
    ::testing::Values(
        WriteCase{"no conditions, no id", AssetEvalResult::from_conditions("orders", {}),
                  R"({"assetName":"orders","ready":true,"conditions":[]})",
                  "{\n  \"assetName\": \"orders\",\n  \"ready\": true,\n  \"conditions\": []\n}",
                  R"({"assetName":"orders","conditions":[],"ready":true})"},
        WriteCase{"ready and drifted, logged",
                  AssetEvalResult::from_conditions(
                      "orders", {ready("fresh", "Freshness"), drifted("rows", "SQL", "query returned false")},
                      "0190a1b2-0000-4abc-8def-000000000001"),
                  R"({"assetName":"orders","ready":false,"conditions":[)"
                  R"({"conditionName":"fresh","conditionType":"Freshness","status":{"state":"ready"}},)"
                  R"({"conditionName":"rows","conditionType":"SQL","status":{"state":"drifted","reason":"query returned false"}}],)"
                  R"("evaluationId":"0190a1b2-0000-4abc-8def-000000000001"})",
                  "{\n"
                  "  \"assetName\": \"orders\",\n"
                  "  \"ready\": false,\n"
                  "  \"conditions\": [\n"
                  "    {\n"
                  "      \"conditionName\": \"fresh\",\n"
                  "      \"conditionType\": \"Freshness\",\n"
                  "      \"status\": {\n"
                  "        \"state\": \"ready\"\n"
                  "      }\n"
                  "    },\n"
                  "    {\n"
                  "      \"conditionName\": \"rows\",\n"
                  "      \"conditionType\": \"SQL\",\n"
                  "      \"status\": {\n"
                  "        \"state\": \"drifted\",\n"
                  "        \"reason\": \"query returned false\"\n"
                  "      }\n"
                  "    }\n"
                  "  ],\n"
                  "  \"evaluationId\": \"0190a1b2-0000-4abc-8def-000000000001\"\n"
                  "}",
                  R"({"assetName":"orders","conditions":[)"
                  R"({"conditionName":"fresh","conditionType":"Freshness","status":{"state":"ready"}},)"
                  R"({"conditionName":"rows","conditionType":"SQL","status":{"reason":"query returned false","state":"drifted"}}],)"
                  R"("evaluationId":"0190a1b2-0000-4abc-8def-000000000001","ready":false})"},
        WriteCase{"escaped texts, unknown type kept",
                  AssetEvalResult::from_conditions("a\"b", {drifted("c\\d", "Custom", "line1\nline2\t\x01 é")}),
                  "{\"assetName\":\"a\\\"b\",\"ready\":false,\"conditions\":[{\"conditionName\":\"c\\\\d\","
                  "\"conditionType\":\"Custom\",\"status\":{\"state\":\"drifted\",\"reason\":\"line1\\nline2\\t\\u0001 é\"}}]}",
                  "{\n  \"assetName\": \"a\\\"b\",\n  \"ready\": false,\n  \"conditions\": [\n    {\n"
                  "      \"conditionName\": \"c\\\\d\",\n      \"conditionType\": \"Custom\",\n      \"status\": {\n"
                  "        \"state\": \"drifted\",\n        \"reason\": \"line1\\nline2\\t\\u0001 é\"\n      }\n    }\n  ]\n}",
                  "{\"assetName\":\"a\\\"b\",\"conditions\":[{\"conditionName\":\"c\\\\d\",\"conditionType\":\"Custom\","
                  "\"status\":{\"reason\":\"line1\\nline2\\t\\u0001 é\",\"state\":\"drifted\"}}],\"ready\":false}"},
        WriteCase{"invalid UTF-8 in every text is replaced",
                  AssetEvalResult::from_conditions("a\xC3", {drifted("\xE2\x82", "SQL", "x\xC0\xAF|\xED\xA0\x80|\xF0\x9F\x98")}),
                  "{\"assetName\":\"a\xEF\xBF\xBD\",\"ready\":false,\"conditions\":[{\"conditionName\":\"\xEF\xBF\xBD\","
                  "\"conditionType\":\"SQL\",\"status\":{\"state\":\"drifted\",\"reason\":\"x" FFFD2 "|" FFFD3 "|" FFFD1 "\"}}]}",
                  "{\n  \"assetName\": \"a\xEF\xBF\xBD\",\n  \"ready\": false,\n  \"conditions\": [\n    {\n"
                  "      \"conditionName\": \"\xEF\xBF\xBD\",\n      \"conditionType\": \"SQL\",\n      \"status\": {\n"
                  "        \"state\": \"drifted\",\n        \"reason\": \"x" FFFD2 "|" FFFD3 "|" FFFD1 "\"\n      }\n    }\n  ]\n}",
                  "{\"assetName\":\"a\xEF\xBF\xBD\",\"conditions\":[{\"conditionName\":\"\xEF\xBF\xBD\",\"conditionType\":\"SQL\","
                  "\"status\":{\"reason\":\"x" FFFD2 "|" FFFD3 "|" FFFD1 "\",\"state\":\"drifted\"}}],\"ready\":false}"},
        WriteCase{"invalid UTF-8 in a reason is replaced",
                  AssetEvalResult::from_conditions("x", {drifted("cmd", "Command", "exit \xFF\xFE!")}),
                  "{\"assetName\":\"x\",\"ready\":false,\"conditions\":[{\"conditionName\":\"cmd\",\"conditionType\":"
                  "\"Command\",\"status\":{\"state\":\"drifted\",\"reason\":\"exit \xEF\xBF\xBD\xEF\xBF\xBD!\"}}]}",
                  "{\n  \"assetName\": \"x\",\n  \"ready\": false,\n  \"conditions\": [\n    {\n"
                  "      \"conditionName\": \"cmd\",\n      \"conditionType\": \"Command\",\n      \"status\": {\n"
                  "        \"state\": \"drifted\",\n        \"reason\": \"exit \xEF\xBF\xBD\xEF\xBF\xBD!\"\n      }\n"
                  "    }\n  ]\n}",
                  "{\"assetName\":\"x\",\"conditions\":[{\"conditionName\":\"cmd\",\"conditionType\":\"Command\","
                  "\"status\":{\"reason\":\"exit \xEF\xBF\xBD\xEF\xBF\xBD!\",\"state\":\"drifted\"}}],\"ready\":false}"}));

// A lone ConditionResult goes through the same overloads as a whole result, and its generic form
// sorts reason before state in the same way.
TEST(EvalResultWriteCondition, AllThreeForms) {
  const auto c = drifted("rows", "SQL", "0 rows");
  EXPECT_EQ(to_compact_json(c), R"({"conditionName":"rows","conditionType":"SQL","status":{"state":"drifted","reason":"0 rows"}})");
  EXPECT_EQ(to_pretty_json(c),
            "{\n  \"conditionName\": \"rows\",\n  \"conditionType\": \"SQL\",\n  \"status\": {\n"
            "    \"state\": \"drifted\",\n    \"reason\": \"0 rows\"\n  }\n}");
  EXPECT_EQ(dump_json(to_generic_json(c), JsonLayout::Compact),
            R"({"conditionName":"rows","conditionType":"SQL","status":{"reason":"0 rows","state":"drifted"}})");
  EXPECT_EQ(to_pretty_json(ready("fresh", "Freshness")),
            "{\n  \"conditionName\": \"fresh\",\n  \"conditionType\": \"Freshness\",\n  \"status\": {\n"
            "    \"state\": \"ready\"\n  }\n}");
}

// A record that embeds a condition result (a condition cache entry) writes it
// in the same declared order through the shared table.
struct CacheEntry {
  // Written and read through ConditionResult's own field table, so its members keep their declared
  // order inside this record.
  ConditionResult result;
  std::string cached_at;
};

}  // namespace
}  // namespace vesk::runtime::evaluate

// Gives CacheEntry a field table. Both members are required when reading, and they are written in
// the order listed: result, then cached_at.
template <>
constexpr auto vesk::record_fields<vesk::runtime::evaluate::CacheEntry>() {
  using T = vesk::runtime::evaluate::CacheEntry;
  return fields("struct ConditionCacheEntry", required("result", &T::result), required("cached_at", &T::cached_at));
}

namespace vesk::runtime::evaluate {
namespace {

// Checks that the nested condition is written in declared order inside the outer record and that
// pretty text reads back to an equal result. A nested drifted status that lacks its reason is
// refused with the position of that status object's opening brace. In the bad text, the brace
// after "status": falls at column 79.
TEST(EvalResultWriteCondition, EmbeddedInAnotherRecord) {
  const CacheEntry entry{ready("fresh", "Freshness"), "2024-05-01T09:30:00+00:00"};
  EXPECT_EQ(to_json_text(entry, JsonLayout::Compact),
            R"({"result":{"conditionName":"fresh","conditionType":"Freshness","status":{"state":"ready"}},)"
            R"("cached_at":"2024-05-01T09:30:00+00:00"})");
  auto back = read_json_record<CacheEntry>(to_json_text(entry, JsonLayout::Pretty));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->result, entry.result);
  auto bad = read_json_record<CacheEntry>(R"({"cached_at":"t","result":{"conditionName":"a","conditionType":"SQL","status":{"state":"drifted"}}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "missing field `reason` at line 1 column 79");
}

// from_conditions sets ready only when every condition is ready, so an empty list counts as ready.
// The evaluation id stays absent unless one is passed.
TEST(EvalResultBuild, ReadyFollowsTheConditions) {
  EXPECT_TRUE(AssetEvalResult::from_conditions("a", {}).ready);
  EXPECT_TRUE(AssetEvalResult::from_conditions("a", {ready("x", "SQL"), ready("y", "Command")}).ready);
  EXPECT_FALSE(AssetEvalResult::from_conditions("a", {ready("x", "SQL"), drifted("y", "SQL", "r")}).ready);
  EXPECT_FALSE(AssetEvalResult::from_conditions("a", {}).evaluation_id.has_value());
  EXPECT_EQ(AssetEvalResult::from_conditions("a", {}, "id-1").evaluation_id, "id-1");
}

// Equality covers the reason as well as the state, so two drifted statuses with different reasons
// are unequal. A ready status reports no reason at all, not an empty one.
TEST(EvalResultBuild, StatusAccessors) {
  const auto r = ConditionStatus::ready();
  const auto d = ConditionStatus::drifted("too old");
  EXPECT_TRUE(r.is_ready());
  EXPECT_EQ(r.state(), "ready");
  EXPECT_FALSE(r.reason().has_value());
  EXPECT_FALSE(d.is_ready());
  EXPECT_EQ(d.state(), "drifted");
  EXPECT_EQ(d.reason(), "too old");
  EXPECT_NE(d, ConditionStatus::drifted("other"));
  EXPECT_NE(r, d);
}

// ---------------------------------------------------------------- readers

struct ReadCase {
  // Names the case in failure reports through PrintTo.
  std::string_view label;
  std::string_view text;
  // The value the reader must produce; its ready flag and id are given directly rather than
  // through from_conditions.
  AssetEvalResult expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class EvalResultRead : public ::testing::TestWithParam<ReadCase> {};

// ASSERT stops the case before the value is dereferenced when reading failed, and the message
// shows the reader's error text.
TEST_P(EvalResultRead, ReadsTheRecord) {
  auto r = read_asset_eval_result(GetParam().text);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, GetParam().expected);
}

// The reader accepts members in any order and takes a null evaluationId as absent. It skips
// unknown members, even repeated ones, since only known keys are checked for duplicates. Keys are
// case-sensitive, so "Ready" is just another unknown member. A reason on a ready status is
// dropped. The ready flag is taken as written and not recomputed, so a ready true alongside a
// drifted condition reads back as true.
INSTANTIATE_TEST_SUITE_P(
    EvalResultRead, EvalResultRead,
    ::testing::Values(
        ReadCase{"minimal", R"({"assetName":"a","ready":true,"conditions":[]})", AssetEvalResult{"a", true, {}, {}}},
        ReadCase{"null id is none", R"({"assetName":"a","ready":true,"conditions":[],"evaluationId":null})",
                 AssetEvalResult{"a", true, {}, {}}},
        ReadCase{"id kept", R"({"evaluationId":"e1","conditions":[],"ready":false,"assetName":"a"})",
                 AssetEvalResult{"a", false, {}, "e1"}},
        ReadCase{"unknown members skipped, also repeated",
                 R"({"extra":{"deep":[1,2,{"x":null}]},"assetName":"a","extra":5,"ready":true,"conditions":[],"Ready":"no"})",
                 AssetEvalResult{"a", true, {}, {}}},
        ReadCase{"ready status with a reason is ready",
                 R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"SQL","status":{"state":"ready","reason":"ignored"}}]})",
                 AssetEvalResult{"a", true, {ready("c", "SQL")}, {}}},
        ReadCase{"reason before state",
                 R"({"assetName":"a","ready":false,"conditions":[{"status":{"reason":"r","state":"drifted"},"conditionType":"SQL","conditionName":"c"}]})",
                 AssetEvalResult{"a", false, {drifted("c", "SQL", "r")}, {}}},
        ReadCase{"drifted ignores other keys",
                 R"({"assetName":"a","ready":false,"conditions":[{"conditionName":"c","conditionType":"SQL","status":{"state":"drifted","reason":"r","since":3}}]})",
                 AssetEvalResult{"a", false, {drifted("c", "SQL", "r")}, {}}},
        ReadCase{"any condition type",
                 R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"Webhook","status":{"state":"ready"}}]})",
                 AssetEvalResult{"a", true, {ready("c", "Webhook")}, {}}},
        ReadCase{"ready taken as written",
                 R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"SQL","status":{"state":"drifted","reason":"r"}}]})",
                 AssetEvalResult{"a", true, {drifted("c", "SQL", "r")}, {}}},
        ReadCase{"escapes decoded", R"({"assetName":"a\"\u00e9\n","ready":true,"conditions":[]})",
                 AssetEvalResult{"a\"é\n", true, {}, {}}}));

// The text to read and the exact error text the reader must give for it.
struct RefuseCase {
  std::string_view label;
  std::string_view text;
  std::string_view message;
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.label; }

class EvalResultRefuse : public ::testing::TestWithParam<RefuseCase> {};

// The text itself goes into the failure report, since a refusal that unexpectedly succeeds has no
// error to show.
TEST_P(EvalResultRefuse, NamesTheFault) {
  auto r = read_asset_eval_result(GetParam().text);
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_EQ(r.error().display(), GetParam().message);
}

// A missing field is reported at the opening brace of the object that lacks it. The first missing
// field in declared order is named, so assetName comes before ready, and ready before conditions.
// A wrong type is reported at the start of the value. A duplicate is reported at the repeated key
// and wins over a missing field. In the text with ready twice, the second "ready" starts at column
// 15. Null reads as "unit value", an object as "map" and an array as "sequence". The last two
// cases come from the JSON syntax layer, which reports the offending character.
INSTANTIATE_TEST_SUITE_P(
    EvalResultRefuse, EvalResultRefuse,
    ::testing::Values(
        RefuseCase{"ready as a string", R"({"assetName":"a","ready":"true","conditions":[]})",
                   "invalid type: string \"true\", expected a boolean at line 1 column 26"},
        RefuseCase{"missing assetName first", R"({"conditions":[]})", "missing field `assetName` at line 1 column 1"},
        RefuseCase{"missing ready before conditions", R"({"assetName":"a"})", "missing field `ready` at line 1 column 1"},
        RefuseCase{"missing conditions", R"({"assetName":"a","ready":true})",
                   "missing field `conditions` at line 1 column 1"},
        RefuseCase{"keys are case-sensitive", R"({"AssetName":"a","ready":true,"conditions":[]})",
                   "missing field `assetName` at line 1 column 1"},
        RefuseCase{"duplicate key", "{\"assetName\":\"a\",\n\"assetName\":\"b\",\"ready\":true,\"conditions\":[]}",
                   "duplicate field `assetName` at line 2 column 1"},
        RefuseCase{"duplicate beats missing", R"({"ready":true,"ready":true})", "duplicate field `ready` at line 1 column 15"},
        RefuseCase{"assetName a number", R"({"assetName":7,"ready":true,"conditions":[]})",
                   "invalid type: integer `7`, expected a string at line 1 column 14"},
        RefuseCase{"evaluationId a number", R"({"assetName":"a","ready":true,"conditions":[],"evaluationId":5})",
                   "invalid type: integer `5`, expected a string at line 1 column 62"},
        RefuseCase{"conditions an object", R"({"assetName":"a","ready":true,"conditions":{}})",
                   "invalid type: map, expected a sequence at line 1 column 44"},
        RefuseCase{"conditions null", R"({"assetName":"a","ready":true,"conditions":null})",
                   "invalid type: unit value, expected a sequence at line 1 column 44"},
        RefuseCase{"not an object", R"(["a",true,[]])", "invalid type: sequence, expected struct AssetEvalResult at line 1 column 1"},
        RefuseCase{"null document", "null", "invalid type: unit value, expected struct AssetEvalResult at line 1 column 1"},
        RefuseCase{"condition not an object", R"({"assetName":"a","ready":true,"conditions":["c"]})",
                   "invalid type: string \"c\", expected struct ConditionResult at line 1 column 45"},
        RefuseCase{"condition missing its name",
                   R"({"assetName":"a","ready":true,"conditions":[{"status":{"state":"ready"},"conditionType":"SQL"}]})",
                   "missing field `conditionName` at line 1 column 45"},
        RefuseCase{"condition missing its status",
                   R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"SQL"}]})",
                   "missing field `status` at line 1 column 45"},
        RefuseCase{"condition type not text",
                   R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":null,"status":{"state":"ready"}}]})",
                   "invalid type: unit value, expected a string at line 1 column 82"},
        RefuseCase{"drifted without reason",
                   "{\"assetName\":\"a\",\"ready\":false,\"conditions\":[\n  {\"conditionName\":\"c\",\"conditionType\":\"SQL\",\n"
                   "   \"status\":{\"state\":\"drifted\"}}]}",
                   "missing field `reason` at line 3 column 13"},
        RefuseCase{"reason null",
                   R"({"assetName":"a","ready":false,"conditions":[{"conditionName":"c","conditionType":"SQL","status":{"state":"drifted","reason":null}}]})",
                   "invalid type: unit value, expected a string at line 1 column 126"},
        RefuseCase{"state with a capital",
                   R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"SQL","status":{"state":"Ready"}}]})",
                   "unknown variant `Ready`, expected `ready` or `drifted` at line 1 column 106"},
        RefuseCase{"no state",
                   R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"SQL","status":{"reason":"r"}}]})",
                   "missing field `state` at line 1 column 97"},
        RefuseCase{"state twice",
                   R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"SQL","status":{"state":"ready","state":"ready"}}]})",
                   "duplicate field `state` at line 1 column 114"},
        RefuseCase{"state not text",
                   R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"SQL","status":{"state":true}}]})",
                   "invalid type: boolean `true`, expected variant identifier at line 1 column 106"},
        RefuseCase{"status a string",
                   R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"SQL","status":"ready"}]})",
                   "invalid type: string \"ready\", expected internally tagged enum ConditionStatus at line 1 column 97"},
        RefuseCase{"trailing comma", R"({"assetName":"a","ready":true,"conditions":[],})",
                   "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 47"},
        RefuseCase{"empty text", "",
                   "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"}));

// The position is the bad byte itself, column 16, right after "a". The "last read" excerpt in the
// message carries a replacement character in place of that byte.
TEST(EvalResultRefuse, InvalidUtf8InTheFileIsAnError) {
  auto r = read_asset_eval_result("{\"assetName\":\"a\xFF\",\"ready\":true,\"conditions\":[]}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"a\xEF\xBF\xBD' "
            "at line 1 column 16");
}

// read_condition_result reads one condition on its own; its messages match those for a condition
// nested in a whole result.
class ConditionResultRefuse : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(ConditionResultRefuse, NamesTheFault) {
  auto r = read_condition_result(GetParam().text);
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_EQ(r.error().display(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    ConditionResultRefuse, ConditionResultRefuse,
    ::testing::Values(RefuseCase{"empty object", "{}", "missing field `conditionName` at line 1 column 1"},
                      RefuseCase{"missing type", R"({"conditionName":"c","status":{"state":"ready"}})",
                                 "missing field `conditionType` at line 1 column 1"},
                      RefuseCase{"array", R"(["c","SQL",{"state":"ready"}])",
                                 "invalid type: sequence, expected struct ConditionResult at line 1 column 1"},
                      RefuseCase{"unknown state", R"({"conditionName":"c","conditionType":"SQL","status":{"state":"stale"}})",
                                 "unknown variant `stale`, expected `ready` or `drifted` at line 1 column 62"}));

// An empty reason is accepted for a drifted status, since only a missing reason is refused. The
// unknown member "more" is skipped here too.
TEST(ConditionResultRead, ReadsEitherState) {
  auto r = read_condition_result(R"({"conditionType":"Command","status":{"state":"ready"},"conditionName":"c"})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, ready("c", "Command"));
  auto d = read_condition_result("{\n  \"status\": {\"reason\": \"\", \"state\": \"drifted\"},\n"
                                 "  \"conditionName\": \"c\", \"conditionType\": \"SQL\", \"more\": [true]\n}");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(*d, drifted("c", "SQL", ""));
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
  std::string_view label;
  // The result to write in both forms and read back.
  AssetEvalResult result;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }

class EvalResultRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Both texts of the whole result, and the pretty text of each condition, must read back to an
// equal value. The ASSERT inside the loop ends the case at the first text that fails to read.
TEST_P(EvalResultRoundTrip, PrettyAndCompactReadBackEqual) {
  const AssetEvalResult& result = GetParam().result;
  for (const auto& text : {to_pretty_json(result), to_compact_json(result)}) {
    auto back = read_asset_eval_result(text);
    ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
    EXPECT_EQ(*back, result);
  }
  for (const auto& c : result.conditions) {
    auto back = read_condition_result(to_pretty_json(c));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c);
  }
}

// Covers an empty result, a set id, a reason holding a line break and quotes, an empty reason, and
// non-ASCII text, including a character outside the Basic Multilingual Plane.
INSTANTIATE_TEST_SUITE_P(
    EvalResultRoundTrip, EvalResultRoundTrip,
    ::testing::Values(
        RoundTripCase{"empty", AssetEvalResult::from_conditions("empty", {})},
        RoundTripCase{"logged", AssetEvalResult::from_conditions("logged", {ready("a", "SQL")}, "id-7")},
        RoundTripCase{"mixed", AssetEvalResult::from_conditions(
                                   "mixed", {ready("a", "Freshness"),
                                             drifted("b", "Command", "exit status: 2\nstderr: \"x\""),
                                             drifted("c", "SQL", "")})},
        RoundTripCase{"unicode", AssetEvalResult::from_conditions(
                                     "unicode \u2713", {drifted("\u00fc", "Other", "\u00e9\U0001F600")})}));

// A cache file written by another version: null id and an extra member read,
// and neither comes back when the result is written again.
TEST(EvalResultRoundTrip, NullIdAndExtraMemberAreNotWrittenBack) {
  // The null id and the extra checkedBy member are both tolerated on reading.
  const std::string file =
      "{\n  \"assetName\": \"orders\",\n  \"ready\": true,\n  \"conditions\": [],\n"
      "  \"evaluationId\": null,\n  \"checkedBy\": \"v0\"\n}";
  auto r = read_asset_eval_result(file);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->evaluation_id.has_value());
  // Writing again emits only known members and leaves evaluationId out while it is absent, so the
  // text drops both.
  EXPECT_EQ(to_pretty_json(*r), "{\n  \"assetName\": \"orders\",\n  \"ready\": true,\n  \"conditions\": []\n}");
}

}  // namespace
}  // namespace vesk::runtime::evaluate
