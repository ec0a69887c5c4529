/*
 * Checks reading an OriginSpec from YAML and validating it. The spec carries a DBT type tag, a
 * connection, a projectDir, an optional defaultSync, an autoSync flag and an env map. A table of
 * texts goes through spec_outcome, which yields "ok", the reader's message with its position, or
 * the validation's display text. Record tests then compare the decoded OriginDbt, taken through
 * dbt(), against a value built field by field.
 */
#include "runtime/kind/origin.hpp"

#include <gtest/gtest.h>

#include "spec_reading.hpp"

namespace vesk::runtime::kind {
namespace {

using testing::read_yaml;
using testing::spec_outcome;
using testing::SpecCase;

class OriginSpecs : public ::testing::TestWithParam<SpecCase> {};

// spec_outcome stops at a reading failure, so each row's outcome comes from reading or from
// validate, never both.
TEST_P(OriginSpecs, ReadAndValidate) { EXPECT_EQ(spec_outcome<OriginSpec>(GetParam().text), GetParam().outcome); }

// Validation checks connection before projectDir and both before env, so a text with several
// faults reports only the first. Emptiness is tested on the exact string, so ' ' passes. An empty
// defaultSync.sync is not checked. The type tag must be exactly "DBT", and missing fields are
// reported in the order type, connection, projectDir. Unknown keys are ignored even when repeated,
// but a repeated known field such as connection is refused. Env values must already be strings, so
// 8080 is rejected.
INSTANTIATE_TEST_SUITE_P(
    OriginSpecs, OriginSpecs,
    ::testing::Values(
        SpecCase{"minimal", "type: DBT\nconnection: dbt\nprojectDir: ./proj\n", "ok"},
        SpecCase{"both empty names connection", "type: DBT\nconnection: ''\nprojectDir: ''\n",
                 "invalid spec for kind Origin: connection must not be empty"},
        SpecCase{"empty projectDir", "type: DBT\nconnection: dbt\nprojectDir: \"\"\n",
                 "invalid spec for kind Origin: projectDir must not be empty"},
        SpecCase{"blank connection passes", "type: DBT\nconnection: ' '\nprojectDir: p\n", "ok"},
        SpecCase{"env key with a hyphen", "type: DBT\nconnection: c\nprojectDir: p\nenv:\n  MY-VAR: x\n",
                 "invalid spec for kind Origin: env: invalid environment variable name 'MY-VAR'"
                 ": must match [A-Za-z_][A-Za-z0-9_]*"},
        SpecCase{"env key with a leading digit", "type: DBT\nconnection: c\nprojectDir: p\nenv:\n  1BAD: x\n",
                 "invalid spec for kind Origin: env: invalid environment variable name '1BAD'"
                 ": must match [A-Za-z_][A-Za-z0-9_]*"},
        SpecCase{"empty env key", "type: DBT\nconnection: c\nprojectDir: p\nenv:\n  '': x\n",
                 "invalid spec for kind Origin: env: invalid environment variable name ''"
                 ": must match [A-Za-z_][A-Za-z0-9_]*"},
        SpecCase{"valid env keys", "type: DBT\nconnection: c\nprojectDir: p\nenv:\n  _A1: x\n  DBT_TARGET: '${T}'\n",
                 "ok"},
        SpecCase{"names before env", "type: DBT\nconnection: ''\nprojectDir: p\nenv:\n  MY-VAR: x\n",
                 "invalid spec for kind Origin: connection must not be empty"},
        SpecCase{"empty default sync name passes", "type: DBT\nconnection: c\nprojectDir: p\ndefaultSync:\n  sync: ''\n",
                 "ok"},
        SpecCase{"lower-case tag", "type: dbt\nconnection: c\nprojectDir: p\n",
                 "unknown variant `dbt`, expected `DBT` at line 1 column 7"},
        SpecCase{"tag missing", "connection: c\nprojectDir: p\n", "missing field `type` at line 1 column 1"},
        SpecCase{"connection missing before projectDir", "type: DBT\n", "missing field `connection` at line 1 column 1"},
        SpecCase{"projectDir missing", "type: DBT\nconnection: c\n", "missing field `projectDir` at line 1 column 1"},
        SpecCase{"defaultSync without sync", "type: DBT\nconnection: c\nprojectDir: p\ndefaultSync:\n  with: {a: b}\n",
                 "missing field `sync` at line 5 column 3"},
        SpecCase{"defaultSync a text", "type: DBT\nconnection: c\nprojectDir: p\ndefaultSync: s\n",
                 "invalid type: string \"s\", expected struct DefaultSync at line 4 column 14"},
        SpecCase{"autoSync quoted", "type: DBT\nconnection: c\nprojectDir: p\nautoSync: 'false'\n",
                 "invalid type: string \"false\", expected a boolean at line 4 column 11"},
        SpecCase{"connection a number", "type: DBT\nconnection: 5\nprojectDir: p\n",
                 "invalid type: integer `5`, expected a string at line 2 column 13"},
        SpecCase{"env value a number", "type: DBT\nconnection: c\nprojectDir: p\nenv:\n  PORT: 8080\n",
                 "invalid type: integer `8080`, expected a string at line 5 column 9"},
        SpecCase{"connection twice", "type: DBT\nconnection: c\nconnection: d\nprojectDir: p\n",
                 "duplicate field `connection` at line 3 column 1"},
        SpecCase{"spec a text", "dbt\n",
                 "invalid type: string \"dbt\", expected internally tagged enum OriginSpec at line 1 column 1"},
        SpecCase{"other keys ignored", "type: DBT\nconnection: c\nprojectDir: p\nextra: 1\nextra: 2\n"
                                       "defaultSync: {sync: s, other: x}\n",
                 "ok"}));

// Every optional field left out reads as std::nullopt and env as an empty map. This is the value
// the rest of the runtime sees for the shortest valid spec.
TEST(OriginSpecRecord, MinimalSpecHasNoDefaultSyncNoAutoSyncAndNoEnv) {
  auto spec = read_yaml<OriginSpec>("type: DBT\nconnection: dbt\nprojectDir: ./proj\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  const OriginDbt expected{.connection = "dbt",
                           .project_dir = "./proj",
                           .default_sync = std::nullopt,
                           .auto_sync = std::nullopt,
                           .env = {}};
  EXPECT_EQ(spec->dbt(), expected);
}

// An explicit null for autoSync gives the same record as leaving the key out, not false. A quoted
// 'false' is refused, as the table shows.
TEST(OriginSpecRecord, NullAutoSyncReadsAsLeavingItOut) {
  auto with_null = read_yaml<OriginSpec>("type: DBT\nconnection: c\nprojectDir: p\nautoSync: null\n");
  auto without = read_yaml<OriginSpec>("type: DBT\nconnection: c\nprojectDir: p\n");
  ASSERT_TRUE(with_null.has_value()) << with_null.error().display();
  ASSERT_TRUE(without.has_value()) << without.error().display();
  EXPECT_EQ(with_null->dbt(), without->dbt());
  EXPECT_FALSE(with_null->dbt().auto_sync.has_value());
}

// Keys may come in any order, type included. The env key A given twice keeps its last value
// "second", unlike a repeated connection, which is refused. Values such as '${HOME}/.dbt' and
// '~/dbt/proj' are kept as written, with no expansion. The quoted '4' under with stays the string
// "4".
TEST(OriginSpecRecord, ReadsEveryField) {
  auto spec = read_yaml<OriginSpec>(
      "projectDir: ~/dbt/proj\n"
      "env:\n  DBT_PROFILES_DIR: '${HOME}/.dbt'\n  A: first\n  A: second\n"
      "autoSync: false\n"
      "defaultSync:\n  sync: dbt-run\n  with:\n    select: 'tag:nightly'\n    threads: '4'\n"
      "type: DBT\n"
      "connection: warehouse\n");
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  const OriginDbt expected{
      .connection = "warehouse",
      .project_dir = "~/dbt/proj",
      .default_sync = DefaultSync{.sync = "dbt-run", .with = {{"select", "tag:nightly"}, {"threads", "4"}}},
      .auto_sync = false,
      .env = {{"A", "second"}, {"DBT_PROFILES_DIR", "${HOME}/.dbt"}}};
  EXPECT_EQ(spec->dbt(), expected);
  // The fully populated spec that reads cleanly must also pass validation, so every field's
  // accepted form is covered together.
  EXPECT_TRUE(spec->validate().has_value());
}

}  // namespace
}  // namespace vesk::runtime::kind
