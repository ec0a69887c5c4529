/*
 * Pins the display text of each KindParseError constructor, and of validate_env_keys. A failure
 * from validate_env_keys becomes a validation error that names the kind and puts the label before
 * the fault.
 */
#include "runtime/kind/error.hpp"

#include <gtest/gtest.h>

namespace vesk::runtime::kind {
namespace {

TEST(KindParseErrorText, EachVariant) {
  EXPECT_EQ(KindParseError::yaml("missing field `kind` at line 1 column 1").display(),
            "failed to parse YAML: missing field `kind` at line 1 column 1");
  EXPECT_EQ(KindParseError::validation("Asset", "metadata.name must not be empty").display(),
            "invalid spec for kind Asset: metadata.name must not be empty");
  EXPECT_EQ(KindParseError::unsupported_api_version("", "vesk.dev/v1alpha1").display(),
            "unsupported apiVersion '': expected 'vesk.dev/v1alpha1'");
}

TEST(ValidateEnvKeys, NamesTheKindAndLabel) {
  // An underscore start and an empty value both pass; only the key is checked.
  EXPECT_TRUE(validate_env_keys({{"GOOD_1", "x"}, {"_a", ""}}, "Conditions", "Command.env").has_value());
  // A key that starts with a digit breaks the rule shown in the message.
  const auto bad = validate_env_keys({{"1BAD", "x"}}, "Conditions", "Command.env");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "invalid spec for kind Conditions: Command.env: invalid environment variable name '1BAD': must match "
            "[A-Za-z_][A-Za-z0-9_]*");
}

}  // namespace
}  // namespace vesk::runtime::kind
