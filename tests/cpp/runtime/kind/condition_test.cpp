/*
 * Tests the Conditions kind. A DesiredCondition is chosen as Freshness, SQL or Command by its type
 * key, and a ConditionsSpec is a YAML sequence of them. The file covers the variant accessors,
 * ConditionsSpec::validate and writing back to YAML. Reading cases check exact reader messages,
 * including duration and cron errors, and the Direct scalar mode used for compiled text. Writing
 * cases check key order, which absent optionals become null and which are left out, and round
 * trips of texts YAML would otherwise misread.
 */
#include "runtime/kind/condition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// Dereferences the parse result without checking, so it is only given duration texts the tests
// know to be valid.
Duration duration(std::string_view text) { return *Duration::parse(text); }

using testing::TextCase;

// ---------------------------------------------------------------- reading

class ConditionsKindRead : public ::testing::TestWithParam<TextCase> {};

// The type tag matches only the exact spellings Freshness, SQL and Command, and may appear after
// other keys. Missing-field errors point at the mapping start, while type errors point at the
// offending value.
TEST_P(ConditionsKindRead, RefusesWithTheReadersMessage) {
  EXPECT_EQ(read_outcome<DesiredCondition>(GetParam().yaml), GetParam().expected);
}

// Missing fields are reported one at a time in the order name, maxAge, interval, so each freshness
// case sees its earliest absent one. Durations need a text with a unit, and unit names are
// case-sensitive, so 1H fails. Cron texts need five fields, a weekday from 0 to 6 and a minute
// step no larger than 59.
INSTANTIATE_TEST_SUITE_P(
    ConditionsKind, ConditionsKindRead,
    ::testing::Values(
        TextCase{"tag in lower case", "type: sql\nname: q\nquery: select 1\n",
                 "unknown variant `sql`, expected one of `Freshness`, `SQL`, `Command` at line 1 column 7"},
        TextCase{"tag in mixed case", "name: q\ntype: Sql\n",
                 "unknown variant `Sql`, expected one of `Freshness`, `SQL`, `Command` at line 2 column 7"},
        TextCase{"no tag", "name: q\nquery: select 1\n", "missing field `type` at line 1 column 1"},
        TextCase{"tag twice", "type: SQL\nname: q\ntype: SQL\nquery: x\n", "duplicate field `type` at line 3 column 1"},
        TextCase{"tag as a number", "type: 1\nname: q\n",
                 "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
        TextCase{"key twice", "type: SQL\nname: a\nquery: x\nname: b\n", "duplicate field `name` at line 4 column 1"},
        TextCase{"freshness without interval", "type: Freshness\nname: f\nmaxAge: 1h\n",
                 "missing field `interval` at line 1 column 1"},
        TextCase{"freshness without maxAge and interval", "type: Freshness\nname: f\n",
                 "missing field `maxAge` at line 1 column 1"},
        TextCase{"freshness without name, maxAge, interval", "type: Freshness\ncolumn: c\n",
                 "missing field `name` at line 1 column 1"},
        TextCase{"sql without query", "type: SQL\nname: q\n", "missing field `query` at line 1 column 1"},
        TextCase{"command without run", "type: Command\nname: c\n", "missing field `run` at line 1 column 1"},
        TextCase{"name as a plain number", "type: SQL\nname: 2024\nquery: x\n",
                 "invalid type: integer `2024`, expected a string at line 2 column 7"},
        TextCase{"query as a boolean", "type: SQL\nname: q\nquery: false\n",
                 "invalid type: boolean `false`, expected a string at line 3 column 8"},
        TextCase{"run item as a number", "type: Command\nname: c\nrun: [ls, 5]\n",
                 "invalid type: integer `5`, expected a string at line 3 column 11"},
        TextCase{"run as a text", "type: Command\nname: c\nrun: ls -l\n",
                 "invalid type: string \"ls -l\", expected a sequence at line 3 column 6"},
        TextCase{"env null", "type: Command\nname: c\nrun: [ls]\nenv: null\n",
                 "invalid type: unit value, expected a map at line 4 column 6"},
        TextCase{"env value missing", "type: Command\nname: c\nrun: [ls]\nenv:\n  A:\n",
                 "invalid type: unit value, expected a string at line 5 column 5"},
        TextCase{"env value a boolean", "type: Command\nname: c\nrun: [ls]\nenv: {A: true}\n",
                 "invalid type: boolean `true`, expected a string at line 4 column 10"},
        TextCase{"env key a number", "type: Command\nname: c\nrun: [ls]\nenv: {1: x}\n",
                 "invalid type: integer `1`, expected a string at line 4 column 7"},
        TextCase{"identity a number", "type: Command\nname: c\nrun: [ls]\nidentity: 7\n",
                 "invalid type: integer `7`, expected a string at line 4 column 11"},
        TextCase{"duration as a plain number", "type: Freshness\nname: f\nmaxAge: 30\ninterval: 1h\n",
                 "invalid type: integer `30`, expected a string at line 3 column 9"},
        TextCase{"duration without unit", "type: Freshness\nname: f\nmaxAge: \"30\"\ninterval: 1h\n",
                 "time unit needed, for example 30sec or 30ms at line 3 column 9"},
        TextCase{"duration with unknown unit", "type: SQL\nname: q\nquery: x\ntimeout: 1H\n",
                 "unknown time unit \"H\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, months, "
                 "years (and few variations) at line 4 column 10"},
        TextCase{"cron weekday seven", "type: Freshness\nname: f\nmaxAge: 1h\ninterval: 1h\ncheckAt: 0 0 1 1 7\n",
                 "value 7 out of range 0-6 for weekday at line 5 column 10"},
        TextCase{"cron step above the maximum",
                 "type: Freshness\nname: f\nmaxAge: 1h\ninterval: 1h\ncheckAt: '*/60 * * * *'\n",
                 "step 60 exceeds max 59 for minute at line 5 column 10"},
        TextCase{"cron four fields", "type: Freshness\nname: f\nmaxAge: 1h\ninterval: 1h\ncheckAt: 0 0 1 1\n",
                 "expected 5 fields, got 4 at line 5 column 10"},
        TextCase{"condition as a text", "hello\n",
                 "invalid type: string \"hello\", expected internally tagged enum DesiredCondition at line 1 column 1"},
        TextCase{"condition as null", "~\n",
                 "invalid type: unit value, expected internally tagged enum DesiredCondition at line 1 column 1"},
        TextCase{"condition as a sequence", "[SQL, q, x]\n",
                 "invalid type: sequence, expected internally tagged enum DesiredCondition at line 1 column 1"}),
    [](const auto& info) {
      std::string name;
      // gtest parameter names may hold only letters, digits and underscores, so every other label
      // character becomes '_'. The cast keeps std::isalnum defined for bytes above 127.
      for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

class ConditionsKindSpecRead : public ::testing::TestWithParam<TextCase> {};

TEST_P(ConditionsKindSpecRead, RefusesWithTheReadersMessage) {
  EXPECT_EQ(read_outcome<ConditionsSpec>(GetParam().yaml), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    ConditionsKind, ConditionsKindSpecRead,
    ::testing::Values(
        TextCase{"mapping", "type: SQL\nname: q\nquery: x\n",
                 "invalid type: map, expected a sequence at line 1 column 1"},
        TextCase{"null", "~\n", "invalid type: unit value, expected a sequence at line 1 column 1"},
        TextCase{"second item faulty",
                 "- type: SQL\n  name: a\n  query: x\n- type: SQL\n  name: b\n",
                 "missing field `query` at line 4 column 3"},
        TextCase{"empty list", "[]\n", "ok"}));

// Keys may come in any order with type last. checkAt keeps its surrounding spaces in text(), 90min
// gives 5400 seconds, and a quoted 2024 stays a name. An empty run argument is kept, and env
// values such as ${HOME} are stored literally.
TEST(ConditionsKindRead, ReadsEachVariantWithItsValues) {
  const auto spec = read_yaml<ConditionsSpec>(R"(
- name: fresh
  maxAge: 90min
  interval: 1h 30m
  checkAt: " */15 * * * * "
  column: updated_at
  evaluateCacheTtl: 5m
  timeout: 30s
  type: Freshness
- type: SQL
  name: "2024"
  query: select count(*) = 0 from t
- type: Command
  name: cmd
  run: [test, -f, ""]
  env: {A: "1", _b2: "${HOME}"}
  identity: creds
  interval: 10m
)");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  ASSERT_EQ(spec->conditions.size(), 3u);

  const auto& f = std::get<FreshnessCondition>(spec->conditions[0]);
  EXPECT_EQ(f.name, "fresh");
  EXPECT_EQ(f.max_age.text(), "90min");
  EXPECT_EQ(f.max_age.secs(), 5400u);
  EXPECT_EQ(f.interval.text(), "1h 30m");
  ASSERT_TRUE(f.check_at.has_value());
  EXPECT_EQ(f.check_at->text(), " */15 * * * * ");
  EXPECT_EQ(f.column, "updated_at");
  EXPECT_EQ(f.evaluate_cache_ttl, duration("5m"));
  EXPECT_EQ(f.timeout, duration("30s"));

  const auto& s = std::get<SqlCondition>(spec->conditions[1]);
  EXPECT_EQ(s.name, "2024");
  EXPECT_EQ(s.query, "select count(*) = 0 from t");
  EXPECT_FALSE(s.interval || s.evaluate_cache_ttl || s.timeout);

  const auto& c = std::get<CommandCondition>(spec->conditions[2]);
  EXPECT_EQ(c.run, (std::vector<std::string>{"test", "-f", ""}));
  EXPECT_EQ(c.env, (subprocess::EnvMap{{"A", "1"}, {"_b2", "${HOME}"}}));
  EXPECT_EQ(c.identity, "creds");
  EXPECT_EQ(c.interval, duration("10m"));
  EXPECT_FALSE(c.timeout);
}

// Null or empty optional values read as absent. Keys from another variant, such as query on a
// Command, are dropped even when repeated. Key matching is case-sensitive, so Interval is ignored
// rather than read as interval, and the written text then holds no query.
TEST(ConditionsKindRead, NullOptionalsAreAbsentAndUnknownKeysAreDropped) {
  const auto c = read_yaml<DesiredCondition>(
      "type: Command\nname: c\nrun: [ls]\ninterval: ~\nevaluateCacheTtl: null\ntimeout:\nidentity: ~\n"
      "query: dropped\nquery: twice\nInterval: 5m\n");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(*c, DesiredCondition(CommandCondition{.name = "c", .run = {"ls"}}));
  EXPECT_EQ(yaml_text(*c).find("query"), std::string::npos);
}

TEST(ConditionsKindRead, CompiledTextTakesEveryScalarAsText) {
  // Compiled assets are read directly: a bare number is its text.
  constexpr std::string_view text = "type: Command\nname: 2024\nrun: [ls, 5, true]\nenv: {A: 1}\n";
  EXPECT_EQ(read_outcome<DesiredCondition>(text),
            "invalid type: integer `2024`, expected a string at line 2 column 7");
  // Direct mode turns every scalar into its text: 2024 becomes the name "2024", 5 and true become
  // run items, and 1 becomes env value "1".
  const auto c = read_yaml<DesiredCondition>(text, ScalarMode::Direct);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(*c, DesiredCondition(CommandCondition{.name = "2024", .run = {"ls", "5", "true"}, .env = {{"A", "1"}}}));
}

// type_name gives the tag spelling. interval, timeout and evaluate_cache_ttl return nullopt when
// the variant leaves the value unset.
TEST(ConditionsKindRead, Accessors) {
  const DesiredCondition f = FreshnessCondition{.name = "f", .max_age = duration("1h"), .interval = duration("5m")};
  const DesiredCondition s = SqlCondition{.name = "s", .query = "q", .timeout = duration("2s")};
  const DesiredCondition c = CommandCondition{.name = "c", .run = {"x"}, .evaluate_cache_ttl = duration("1m")};
  EXPECT_EQ(f.type_name(), "Freshness");
  EXPECT_EQ(s.type_name(), "SQL");
  EXPECT_EQ(c.type_name(), "Command");
  EXPECT_EQ(f.name(), "f");
  EXPECT_EQ(c.name(), "c");
  EXPECT_EQ(f.interval(), duration("5m"));
  EXPECT_EQ(s.interval(), std::nullopt);
  EXPECT_EQ(s.timeout(), duration("2s"));
  EXPECT_EQ(c.evaluate_cache_ttl(), duration("1m"));
  EXPECT_EQ(f.evaluate_cache_ttl(), std::nullopt);
}

// ---------------------------------------------------------------- validation

class ConditionsKindValidate : public ::testing::TestWithParam<TextCase> {};

// Checks stop at the first failure. Conditions are checked in order, and within one the name comes
// before any variant rule; for Command, run emptiness is checked before env keys.
TEST_P(ConditionsKindValidate, ReportsTheFirstBrokenRule) {
  EXPECT_EQ(validation_outcome<ConditionsSpec>(GetParam().yaml, [](const ConditionsSpec& s) { return s.validate(); }),
            GetParam().expected);
}

constexpr std::string_view kEnvMessage =
    "invalid spec for kind Conditions: Command.env: invalid environment variable name '{}': must match "
    "[A-Za-z_][A-Za-z0-9_]*";

// Fills the single {} in kEnvMessage with the key, so the empty key appears as '' in the message.
std::string env_message(std::string_view key) {
  std::string out(kEnvMessage);
  return out.replace(out.find("{}"), 2, key);
}

// Only the first run word must be non-empty; later arguments may be empty. An env key must start
// with an ASCII letter or underscore and continue with letters, digits or underscores, so a
// leading digit, a hyphen, an empty key and Ä all fail. Env values are never checked, a blank name
// passes, and repeated condition names are not refused by this validate.
INSTANTIATE_TEST_SUITE_P(
    ConditionsKind, ConditionsKindValidate,
    ::testing::Values(
        TextCase{"no conditions", "[]", "invalid spec for kind Conditions: spec must contain at least one condition"},
        TextCase{"empty freshness name", "- {type: Freshness, name: '', maxAge: 1h, interval: 1h}",
                 "invalid spec for kind Conditions: condition name must not be empty"},
        TextCase{"empty sql name before empty query", "- {type: SQL, name: '', query: ''}",
                 "invalid spec for kind Conditions: condition name must not be empty"},
        TextCase{"empty command name before empty run", "- {type: Command, name: '', run: []}",
                 "invalid spec for kind Conditions: condition name must not be empty"},
        TextCase{"blank name passes", "- {type: SQL, name: ' ', query: x}", "ok"},
        TextCase{"empty query", "- {type: SQL, name: q, query: ''}",
                 "invalid spec for kind Conditions: SQL.query must not be empty"},
        TextCase{"empty run", "- {type: Command, name: c, run: []}",
                 "invalid spec for kind Conditions: Command.run must not be empty"},
        TextCase{"empty run before bad env", "- {type: Command, name: c, run: [], env: {1A: x}}",
                 "invalid spec for kind Conditions: Command.run must not be empty"},
        TextCase{"empty program", "- {type: Command, name: c, run: ['', x]}",
                 "invalid spec for kind Conditions: Command.run[0] must not be empty"},
        TextCase{"empty later argument passes", "- {type: Command, name: c, run: [x, '']}", "ok"},
        TextCase{"env key starting with a digit", "- {type: Command, name: c, run: [x], env: {1A: v}}",
                 env_message("1A")},
        TextCase{"env key with a hyphen", "- {type: Command, name: c, run: [x], env: {A-B: v}}", env_message("A-B")},
        TextCase{"empty env key", "- {type: Command, name: c, run: [x], env: {'': v}}", env_message("")},
        TextCase{"env key not ASCII", "- {type: Command, name: c, run: [x], env: {Ä: v}}", env_message("Ä")},
        TextCase{"env value not looked at", "- {type: Command, name: c, run: [x], env: {_a1: '${'}}", "ok"},
        TextCase{"first faulty condition wins",
                 "- {type: SQL, name: a, query: x}\n- {type: SQL, name: b, query: ''}\n- {type: SQL, name: '', query: x}",
                 "invalid spec for kind Conditions: SQL.query must not be empty"},
        TextCase{"repeated names pass", "- {type: SQL, name: a, query: x}\n- {type: SQL, name: a, query: y}", "ok"}),
    [](const auto& info) {
      std::string name;
      for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// ---------------------------------------------------------------- writing

TEST(ConditionsKindWrite, SqlWithoutOptionalsWritesNullsAndNoTimeout) {
  // The absent interval and evaluateCacheTtl are written as null, while the absent timeout is left
  // out entirely.
  const DesiredCondition c = SqlCondition{.name = "q", .query = "select 1"};
  EXPECT_EQ(yaml_text(c),
            "type: \"SQL\"\n"
            "name: \"q\"\n"
            "query: \"select 1\"\n"
            "interval: null\n"
            "evaluateCacheTtl: null");
}

// Keys come out in declared order whatever the input order, and each duration keeps its written
// text, such as 90min, rather than a converted form.
TEST(ConditionsKindWrite, FreshnessKeysInOrderWithDurationsAsWritten) {
  const auto c = read_yaml<DesiredCondition>(
      "timeout: 90s\nevaluateCacheTtl: 1h 30m\ncolumn: ts\ncheckAt: 0 6 * * 1-5\ninterval: 1h\nmaxAge: 90min\n"
      "name: f\ntype: Freshness\n");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(yaml_text(*c),
            "type: \"Freshness\"\n"
            "name: \"f\"\n"
            "maxAge: \"90min\"\n"
            "interval: \"1h\"\n"
            "checkAt: \"0 6 * * 1-5\"\n"
            "column: \"ts\"\n"
            "evaluateCacheTtl: \"1h 30m\"\n"
            "timeout: \"90s\"");
  // For Freshness the absent checkAt, column and evaluateCacheTtl are written as null, and the
  // absent timeout is omitted.
  const DesiredCondition bare = FreshnessCondition{.name = "f", .max_age = duration("1d"), .interval = duration("1h")};
  EXPECT_EQ(yaml_text(bare),
            "type: \"Freshness\"\n"
            "name: \"f\"\n"
            "maxAge: \"1d\"\n"
            "interval: \"1h\"\n"
            "checkAt: null\n"
            "column: null\n"
            "evaluateCacheTtl: null");
}

// env is always written, as {} when empty, with keys sorted A before B though given B first.
// identity and timeout are omitted when absent.
TEST(ConditionsKindWrite, CommandAlwaysWritesEnvAndLeavesOutAbsentIdentity) {
  const DesiredCondition bare = CommandCondition{.name = "c", .run = {"ls", "-l"}};
  EXPECT_EQ(yaml_text(bare),
            "type: \"Command\"\n"
            "name: \"c\"\n"
            "run:\n"
            "  - \"ls\"\n"
            "  - \"-l\"\n"
            "interval: null\n"
            "env: {}\n"
            "evaluateCacheTtl: null");
  const DesiredCondition full = CommandCondition{.name = "c",
                                                 .run = {"x"},
                                                 .interval = duration("5m"),
                                                 .env = {{"B", "2"}, {"A", "1"}},
                                                 .evaluate_cache_ttl = duration("1m"),
                                                 .timeout = duration("10s"),
                                                 .identity = "creds"};
  EXPECT_EQ(yaml_text(full),
            "type: \"Command\"\n"
            "name: \"c\"\n"
            "run:\n"
            "  - \"x\"\n"
            "interval: \"5m\"\n"
            "env:\n"
            "  \"A\": \"1\"\n"
            "  \"B\": \"2\"\n"
            "evaluateCacheTtl: \"1m\"\n"
            "timeout: \"10s\"\n"
            "identity: \"creds\"");
}

// rfind at position 0 acts as a starts-with check: the spec is written as a bare top-level
// sequence, not under a key.
TEST(ConditionsKindWrite, SpecIsASequenceOfConditions) {
  const ConditionsSpec spec{{SqlCondition{.name = "a", .query = "x"}, CommandCondition{.name = "b", .run = {"y"}}}};
  const std::string text = yaml_text(spec);
  EXPECT_EQ(text.rfind("- type: \"SQL\"", 0), 0u) << text;
  expect_round_trip(spec);
}

// Texts that would read back as something else if written plain, and texts
// that stress the quoting.
constexpr std::string_view kHostile[] = {
    "",        "null",       "~",         "true",          "False",       "007",        "0x1F",   "1.5",
    ".inf",    "yes",        "- item",    "key: value",    "#comment",    "[a, b]",     "{a: b}", "&anchor",
    "*alias",  "!tag",       "%YAML",     "---",           "...",         "'single'",   "\"dq\"", "back\\slash",
    "a\nb",    "trail\n",    " lead",     "trail ",        "tab\there",   "\x01\x1f\x7f", "ünï ✓ 𝄞", "\u2028sep",
    "${HOME}", "{{ sync.x }}", "select 'a''b' from \"t\"",
    // Noncharacters (U+FDD0, U+FDD1, U+10FFFF), NEL, a byte order mark.
    "c\xEF\xB7\x90", "c\xEF\xB7\x91", "\xF4\x8F\xBF\xBF\xC2\x85\xEF\xBB\xBF"};

class ConditionsKindHostile : public ::testing::TestWithParam<std::string_view> {};

// Each text goes into every text field of all three variants. The Freshness max_age " 1h " also
// exercises a duration text with surrounding blanks.
TEST_P(ConditionsKindHostile, SurvivesWritingAndReadingBack) {
  const std::string t(GetParam());
  expect_round_trip(DesiredCondition(SqlCondition{.name = t, .query = t, .interval = duration("1s")}));
  expect_round_trip(DesiredCondition(FreshnessCondition{
      .name = t, .max_age = duration(" 1h "), .interval = duration("1m"), .column = t}));
  expect_round_trip(DesiredCondition(
      CommandCondition{.name = t, .run = {t, t}, .env = {{"K", t}}, .timeout = duration("1ms"), .identity = t}));
}

INSTANTIATE_TEST_SUITE_P(ConditionsKind, ConditionsKindHostile, ::testing::ValuesIn(kHostile));

TEST(ConditionsKindWrite, ManifestConditionsSurviveCompilation) {
  // Read as in a manifest, written as into a compiled asset, read back directly.
  const auto spec = read_yaml<ConditionsSpec>(R"(
- {type: Freshness, name: f, maxAge: 90min, interval: 1h, checkAt: "*/5 * * * *"}
- {type: SQL, name: s, query: "select 1", timeout: 2m}
- {type: Command, name: c, run: [sh, -c, "exit 0"], env: {X: "y"}, identity: id, evaluateCacheTtl: 1d}
)");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  expect_round_trip(*spec);
}

}  // namespace
}  // namespace vesk::runtime::kind
