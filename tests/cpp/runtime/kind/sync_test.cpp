/*
 * Checks how a Sync spec is read from YAML, validated, resolved for time-outs and written back.
 * Each reading case gives text and either the exact refusal message, with its line and column, or
 * the expected SyncSpec value. Validation cases run validate() on text that reads cleanly and
 * expect "ok" or the first error. The time-out cases show that a step's own time-out is chosen
 * over the spec's, and the spec's over the caller's default. The writing cases fix the output text
 * and field order, and check that hostile texts survive a write followed by a read.
 */
#include "runtime/kind/sync.hpp"

#include <gtest/gtest.h>

#include <optional>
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

// Precondition: the text must parse, because the result is dereferenced without a check. Only
// known-good texts such as "10s", "5 min" or "1h" are passed.
Duration duration(std::string_view text) { return *Duration::parse(text); }

// Sets only args. env, identity and timeout keep their defaults, so comparing with a read result
// also checks that the reader left those fields empty.
SyncStep step(std::vector<std::string> args) { return SyncStep{.args = std::move(args)}; }

using testing::TextCase;
using testing::test_name;

// ---------------------------------------------------------------- reading

class SyncKindRead : public ::testing::TestWithParam<TextCase> {};

// The whole message is compared, including the position the reader points at.
TEST_P(SyncKindRead, RefusesWithTheReadersMessage) {
  EXPECT_EQ(read_outcome<SyncSpec>(GetParam().yaml), GetParam().expected);
}

// Worked position: in "run: {type: Shell, args: [x]}" the text "run: {type: " is 12 characters
// long, so the bad value starts at column 13. The type must be exactly `Command`, and case counts.
// A duplicate key is refused at the second occurrence. A bare number or boolean where text is
// expected is refused rather than turned into text.
INSTANTIATE_TEST_SUITE_P(
    SyncKind, SyncKindRead,
    ::testing::Values(
        TextCase{"no run", "pre: {type: Command, args: [x]}\n", "missing field `run` at line 1 column 1"},
        TextCase{"empty spec", "{}\n", "missing field `run` at line 1 column 1"},
        TextCase{"step without type and args", "run: {env: {}}\n", "missing field `type` at line 1 column 6"},
        TextCase{"step without args", "run:\n  type: Command\n", "missing field `args` at line 2 column 3"},
        TextCase{"step type Shell", "run: {type: Shell, args: [x]}\n",
                 "unknown variant `Shell`, expected `Command` at line 1 column 13"},
        TextCase{"step type in lower case", "run: {type: command, args: [x]}\n",
                 "unknown variant `command`, expected `Command` at line 1 column 13"},
        TextCase{"step type a number", "run: {type: 0, args: [x]}\n",
                 "invalid type: integer `0`, expected variant identifier at line 1 column 13"},
        TextCase{"args item a bare number", "run:\n  type: Command\n  args: [echo, 5]\n",
                 "invalid type: integer `5`, expected a string at line 3 column 16"},
        TextCase{"args a text", "run: {type: Command, args: echo hi}\n",
                 "invalid type: string \"echo hi\", expected a sequence at line 1 column 28"},
        TextCase{"env value a bare boolean", "run: {type: Command, args: [x], env: {A: true}}\n",
                 "invalid type: boolean `true`, expected a string at line 1 column 42"},
        TextCase{"env value missing", "run:\n  type: Command\n  args: [x]\n  env:\n    A:\n",
                 "invalid type: unit value, expected a string at line 5 column 7"},
        TextCase{"env null", "run: {type: Command, args: [x], env: ~}\n",
                 "invalid type: unit value, expected a map at line 1 column 38"},
        TextCase{"identity a number", "run: {type: Command, args: [x]}\nidentity: 12\n",
                 "invalid type: integer `12`, expected a string at line 2 column 11"},
        TextCase{"timeout without unit", "run: {type: Command, args: [x], timeout: '10'}\n",
                 "time unit needed, for example 10sec or 10ms at line 1 column 42"},
        TextCase{"spec timeout a bare number", "run: {type: Command, args: [x]}\ntimeout: 10\n",
                 "invalid type: integer `10`, expected a string at line 2 column 10"},
        TextCase{"run twice", "run: {type: Command, args: [x]}\nrun: {type: Command, args: [y]}\n",
                 "duplicate field `run` at line 2 column 1"},
        TextCase{"step key twice", "run: {type: Command, args: [x], args: [y]}\n",
                 "duplicate field `args` at line 1 column 33"},
        TextCase{"spec a text", "dbt run\n", "invalid type: string \"dbt run\", expected struct SyncSpec at line 1 column 1"},
        TextCase{"spec null", "~\n", "invalid type: unit value, expected struct SyncSpec at line 1 column 1"},
        TextCase{"spec a sequence", "[~, {type: Command, args: [x]}]\n",
                 "invalid type: sequence, expected struct SyncSpec at line 1 column 1"},
        TextCase{"step a text", "run: dbt run\n", "invalid type: string \"dbt run\", expected struct SyncStep at line 1 column 6"},
        TextCase{"step a sequence", "run: [Command, [x]]\n",
                 "invalid type: sequence, expected struct SyncStep at line 1 column 6"},
        TextCase{"run null", "run: ~\n", "invalid type: unit value, expected struct SyncStep at line 1 column 6"}),
    [](const auto& info) { return test_name(info.param.label); });

// When only run is given, pre, post, identity and timeout are empty and run's env is an empty map.
TEST(SyncKindRead, OnlyRunMeansNoPreOrPost) {
  const auto spec = read_yaml<SyncSpec>("run:\n  type: Command\n  args: [dbt, run]\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(*spec, SyncSpec{.run = step({"dbt", "run"})});
  EXPECT_FALSE(spec->pre || spec->post || spec->identity || spec->timeout);
  EXPECT_TRUE(spec->run.env.empty());
}

// Keys can come in any order, because type is last under run. Unknown keys are skipped, even when
// they repeat, as shell does under pre. post: ~ reads as no post step. A quoted "5" and an empty
// "" stay texts. A time-out may contain a space, as "5 min" does.
TEST(SyncKindRead, ReadsEveryFieldAndIgnoresUnknownKeys) {
  const auto spec = read_yaml<SyncSpec>(R"(
schedule: nightly
pre: {type: Command, args: [./prepare.sh], shell: bash, shell: zsh}
run:
  args: ["5", ""]
  env: {A: x, A: y, B: "${HOME}"}
  identity: step-creds
  timeout: 10s
  type: Command
post: ~
identity: creds
timeout: 5 min
)");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  // pre gave only type and args, plus an unknown key that was dropped, so it equals a bare step.
  EXPECT_EQ(spec->pre, step({"./prepare.sh"}));
  // An env name given twice keeps the later value.
  EXPECT_EQ(spec->run, (SyncStep{.args = {"5", ""},
                                 .env = {{"A", "y"}, {"B", "${HOME}"}},
                                 .identity = "step-creds",
                                 .timeout = duration("10s")}));
  EXPECT_FALSE(spec->post);
  EXPECT_EQ(spec->identity, "creds");
  EXPECT_EQ(spec->timeout, duration("5 min"));
}

// The same text is refused in the default mode but accepted under ScalarMode::Direct. That mode
// keeps every scalar as its written text: 007 stays "007" rather than becoming 7, true stays
// "true", and the env value 1 becomes "1".
TEST(SyncKindRead, CompiledTextTakesEveryScalarAsText) {
  constexpr std::string_view text = "run: {type: Command, args: [echo, 5, true, 007], env: {N: 1}}\n";
  EXPECT_EQ(read_outcome<SyncSpec>(text), "invalid type: integer `5`, expected a string at line 1 column 35");
  const auto spec = read_yaml<SyncSpec>(text, ScalarMode::Direct);
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(spec->run, (SyncStep{.args = {"echo", "5", "true", "007"}, .env = {{"N", "1"}}}));
}

// ---------------------------------------------------------------- validation

class SyncKindValidate : public ::testing::TestWithParam<TextCase> {};

// The expected text is "ok" when validate() passes and the error's message otherwise, so each case
// also fixes which error wins when several apply.
TEST_P(SyncKindValidate, ReportsTheFirstFailingStep) {
  EXPECT_EQ(validation_outcome<SyncSpec>(GetParam().yaml, [](const SyncSpec& s) { return s.validate(); }),
            GetParam().expected);
}

// The label names the step and field, such as "run.env". The allowed-name pattern is part of the
// message text.
std::string env_message(std::string_view label, std::string_view key) {
  return "invalid spec for kind Sync: " + std::string(label) + ": invalid environment variable name '" +
         std::string(key) + "': must match [A-Za-z_][A-Za-z0-9_]*";
}

// Steps are checked pre, then run, then post, whatever their order in the text. In the "order does
// not follow the text" case, post has empty args and is written first, yet run's bad env name is
// reported. Within one step, args are checked before env names. A single empty-string argument
// counts as non-empty args. An empty env name fails the pattern.
INSTANTIATE_TEST_SUITE_P(
    SyncKind, SyncKindValidate,
    ::testing::Values(
        TextCase{"valid", "run: {type: Command, args: [x], env: {_A1: v}}", "ok"},
        TextCase{"run args empty", "run: {type: Command, args: []}",
                 "invalid spec for kind Sync: run.args must not be empty"},
        TextCase{"pre args empty", "pre: {type: Command, args: []}\nrun: {type: Command, args: [x]}",
                 "invalid spec for kind Sync: pre.args must not be empty"},
        TextCase{"post args empty", "run: {type: Command, args: [x]}\npost: {type: Command, args: []}",
                 "invalid spec for kind Sync: post.args must not be empty"},
        TextCase{"pre before run", "pre: {type: Command, args: []}\nrun: {type: Command, args: []}",
                 "invalid spec for kind Sync: pre.args must not be empty"},
        TextCase{"run before post",
                 "pre: {type: Command, args: [x]}\nrun: {type: Command, args: []}\npost: {type: Command, args: []}",
                 "invalid spec for kind Sync: run.args must not be empty"},
        TextCase{"order does not follow the text",
                 "post: {type: Command, args: []}\nrun: {type: Command, args: [x], env: {1X: v}}",
                 env_message("run.env", "1X")},
        TextCase{"one empty argument passes", "run: {type: Command, args: ['']}", "ok"},
        TextCase{"args before env", "run: {type: Command, args: [], env: {1X: v}}",
                 "invalid spec for kind Sync: run.args must not be empty"},
        TextCase{"bad env name in pre", "pre: {type: Command, args: [x], env: {A-B: v}}\nrun: {type: Command, args: [x]}",
                 env_message("pre.env", "A-B")},
        TextCase{"bad env name in post", "run: {type: Command, args: [x]}\npost: {type: Command, args: [x], env: {'': v}}",
                 env_message("post.env", "")}),
    [](const auto& info) { return test_name(info.param.label); });

// The prefix of the message is whatever key the caller passes, here "cleanup". The error is a
// KindParseError validation error for kind "Sync".
TEST(SyncKindValidate, StepLabelIsTheCallersKey) {
  EXPECT_EQ(step({}).validate("cleanup").error(),
            KindParseError::validation("Sync", "cleanup.args must not be empty"));
  EXPECT_TRUE(step({"x"}).validate("run").has_value());
}

// ---------------------------------------------------------------- time-outs

struct TimeoutCase {
  std::string_view label;
  // nullopt means the step sets no time-out of its own.
  std::optional<std::string_view> step;
  // nullopt means the spec sets no spec-wide time-out.
  std::optional<std::string_view> spec;
  std::string_view expected;  // the text of the time-out in force
};

// Makes gtest print the label of a failing case instead of the struct's raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.label; }

class SyncKindTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// Whether a time-out is present decides which one is used, not its value. A step time-out of "0"
// is still kept rather than falling through to the spec's "5m".
TEST_P(SyncKindTimeout, StepThenSpecThenDefault) {
  SyncSpec spec{.run = step({"x"})};
  if (GetParam().spec) spec.timeout = duration(*GetParam().spec);
  if (GetParam().step) spec.run.timeout = duration(*GetParam().step);
  // 3600 seconds is the fallback. The "neither" case expects its text to be "1h", so text() gives
  // the larger unit.
  const Duration in_force = spec.step_timeout(spec.run, Duration::from_secs(3600));
  EXPECT_EQ(in_force.text(), GetParam().expected);
  // Checked both as text and as a value, so the chosen Duration keeps its written form while still
  // comparing equal to a fresh parse.
  EXPECT_EQ(in_force, duration(GetParam().expected));
}

// Worked case "step wins": the step has 10s and the spec has 5m, so step_timeout returns 10s.
INSTANTIATE_TEST_SUITE_P(SyncKind, SyncKindTimeout,
                         ::testing::Values(TimeoutCase{"spec only", std::nullopt, "5m", "5m"},
                                           TimeoutCase{"step wins", "10s", "5m", "10s"},
                                           TimeoutCase{"step only", "90s", std::nullopt, "90s"},
                                           TimeoutCase{"neither", std::nullopt, std::nullopt, "1h"},
                                           TimeoutCase{"zero step is kept", "0", "5m", "0"}),
                         [](const auto& info) { return test_name(info.param.label); });

// ---------------------------------------------------------------- writing

TEST(SyncKindWrite, OnlyRunWritesNullStepsAndLeavesOutTheRest) {
  // With only run set, pre and post are written as null. Empty identity and timeout are left out.
  // env is written as {} even when empty, and every text is double-quoted.
  const SyncSpec spec{.run = step({"dbt", "run"})};
  EXPECT_EQ(yaml_text(spec),
            "pre: null\n"
            "run:\n"
            "  type: \"Command\"\n"
            "  args:\n"
            "    - \"dbt\"\n"
            "    - \"run\"\n"
            "  env: {}\n"
            "post: null");
  expect_round_trip(spec);
}

// Input keys come in reverse order, but output follows the declared order: pre, run, post,
// identity, timeout. Env names come out sorted, Z before A in the input becoming A then Z.
// Time-outs keep the text they were read with, such as "1m30s" and "90s".
TEST(SyncKindWrite, EveryFieldInDeclaredOrderWithTextsAsRead) {
  const auto spec = read_yaml<SyncSpec>(
      "timeout: 90s\nidentity: creds\n"
      "post: {timeout: 1m30s, identity: p, env: {Z: '1', A: '2'}, args: [post], type: Command}\n"
      "run: {type: Command, args: [run]}\npre: {type: Command, args: [pre]}\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(yaml_text(*spec),
            "pre:\n"
            "  type: \"Command\"\n"
            "  args:\n"
            "    - \"pre\"\n"
            "  env: {}\n"
            "run:\n"
            "  type: \"Command\"\n"
            "  args:\n"
            "    - \"run\"\n"
            "  env: {}\n"
            "post:\n"
            "  type: \"Command\"\n"
            "  args:\n"
            "    - \"post\"\n"
            "  env:\n"
            "    \"A\": \"2\"\n"
            "    \"Z\": \"1\"\n"
            "  identity: \"p\"\n"
            "  timeout: \"1m30s\"\n"
            "identity: \"creds\"\n"
            "timeout: \"90s\"");
  expect_round_trip(*spec);
}

// Unknown keys at the top level (shell) and inside a step (cwd) are dropped when the spec is
// written.
TEST(SyncKindWrite, UnknownKeysAreNotWrittenBack) {
  const auto spec = read_yaml<SyncSpec>("shell: bash\nrun: {type: Command, args: [x], cwd: /tmp}\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  const std::string text = yaml_text(*spec);
  EXPECT_EQ(text.find("shell"), std::string::npos) << text;
  EXPECT_EQ(text.find("cwd"), std::string::npos) << text;
}

// Texts that YAML could read as something other than a string, along with blanks, control
// characters, non-ASCII text and shell-like substitutions. The last one gives the length 8
// explicitly, so the NUL and the bytes after it stay part of the view.
constexpr std::string_view kHostile[] = {
    "",       "null",   "Null",       "~",       "true",      "FALSE",       "0",          "0b101",
    "+12",    "1_000",  "off",        "- a",     "a: b",      "a #b",        "[",          "}",
    "&x",     "*x",     "!x",         "|",       ">",         "@",           "`",          "%",
    "'",      "\"",     "\\n",        "\n",      "a\n\nb",    " ",           "\t x \t",    "\x03",
    "é日本",  "\u0085", "${PATH}",    "$HOME",   "--flag=\"quoted value\"",
    std::string_view("nul\0byte", 8)};

class SyncKindHostile : public ::testing::TestWithParam<std::string_view> {};

// Each text is used as an argument, an env value, an env name and an identity in both pre and run.
// Every one of these places has to quote or escape it correctly for the read-back to match.
TEST_P(SyncKindHostile, SurvivesWritingAndReadingBack) {
  const std::string t(GetParam());
  const SyncStep hostile{.args = {t, "--x", t}, .env = {{"V", t}, {t, t}}, .identity = t, .timeout = duration("1s")};
  expect_round_trip(SyncSpec{.pre = hostile, .run = hostile, .identity = t, .timeout = duration("2h")});
}

// No name generator is given, so gtest numbers these cases.
INSTANTIATE_TEST_SUITE_P(SyncKind, SyncKindHostile, ::testing::ValuesIn(kHostile));

}  // namespace
}  // namespace vesk::runtime::kind
