/*
 * Checks how an IdentitySpec is read and validated through spec_outcome, and that a spec read
 * successfully keeps its variables as an EnvMap that env() returns.
 */
#include "runtime/kind/identity.hpp"

#include <gtest/gtest.h>

#include "spec_reading.hpp"

namespace vesk::runtime::kind {
namespace {

using testing::read_yaml;
using testing::spec_outcome;
using testing::SpecCase;

class IdentitySpecs : public ::testing::TestWithParam<SpecCase> {};

// Each case's outcome is "ok" or the exact display text of the error, position included.
TEST_P(IdentitySpecs, ReadAndValidate) { EXPECT_EQ(spec_outcome<IdentitySpec>(GetParam().text), GetParam().outcome); }

// env must be a non-empty map with no empty key. Keys are not held to the [A-Za-z_][A-Za-z0-9_]*
// rule that validate_env_keys applies, so 1BAD and MY-VAR pass, and empty values pass too. Keys
// and values must be YAML strings: plain numbers and booleans are refused at their position, while
// quoted ones pass. A null env is reported as a unit value. A repeated env field is refused, while
// unknown keys are ignored even when repeated.
INSTANTIATE_TEST_SUITE_P(
    IdentitySpecs, IdentitySpecs,
    ::testing::Values(
        SpecCase{"valid", "type: env\nenv:\n  TOKEN: abc\n", "ok"},
        SpecCase{"empty env", "type: env\nenv: {}\n", "invalid spec for kind Identity: spec.env must not be empty"},
        SpecCase{"env missing", "type: env\n", "missing field `env` at line 1 column 1"},
        SpecCase{"empty key", "type: env\nenv:\n  '': x\n",
                 "invalid spec for kind Identity: spec.env keys must not be empty"},
        SpecCase{"empty key among others", "type: env\nenv:\n  A: x\n  \"\": y\n",
                 "invalid spec for kind Identity: spec.env keys must not be empty"},
        SpecCase{"names outside the environment rule", "type: env\nenv:\n  1BAD: x\n  MY-VAR: y\n", "ok"},
        SpecCase{"empty value", "type: env\nenv:\n  A: ''\n", "ok"},
        SpecCase{"plain number value", "type: env\nenv:\n  PORT: 8080\n",
                 "invalid type: integer `8080`, expected a string at line 3 column 9"},
        SpecCase{"quoted number value", "type: env\nenv:\n  PORT: '8080'\n", "ok"},
        SpecCase{"plain boolean value", "type: env\nenv:\n  ON: true\n",
                 "invalid type: boolean `true`, expected a string at line 3 column 7"},
        SpecCase{"plain number key", "type: env\nenv:\n  1: x\n",
                 "invalid type: integer `1`, expected a string at line 3 column 3"},
        SpecCase{"capitalised tag", "type: Env\nenv: {A: b}\n", "unknown variant `Env`, expected `env` at line 1 column 7"},
        SpecCase{"tag missing", "env: {A: b}\n", "missing field `type` at line 1 column 1"},
        SpecCase{"env a sequence", "type: env\nenv: [A]\n", "invalid type: sequence, expected a map at line 2 column 6"},
        SpecCase{"env null", "type: env\nenv: ~\n", "invalid type: unit value, expected a map at line 2 column 6"},
        SpecCase{"env given twice", "type: env\nenv: {A: b}\nenv: {C: d}\n", "duplicate field `env` at line 3 column 1"},
        SpecCase{"spec a sequence", "- type\n",
                 "invalid type: sequence, expected internally tagged enum IdentitySpec at line 1 column 1"},
        SpecCase{"other keys ignored", "other: 1\ntype: env\nother: 2\nenv: {A: b}\n", "ok"}));

TEST(IdentitySpecRecord, KeepsEveryVariableAndTheLaterOfARepeatedKey) {
  // A repeated key inside env is not refused, unlike a repeated env field; the later value is
  // kept. ${HOME} stays literal text.
  auto spec = read_yaml<IdentitySpec>("type: env\nenv:\n  A: '${HOME}/x'\n  B: '1'\n  A: second\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(spec->env(), (subprocess::EnvMap{{"A", "second"}, {"B", "1"}}));
  // Only one variant tag, env, is accepted, and it gives the Env alternative.
  ASSERT_TRUE(std::holds_alternative<IdentitySpec::Env>(*spec));
}

}  // namespace
}  // namespace vesk::runtime::kind
