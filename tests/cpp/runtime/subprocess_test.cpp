/*
 * Checks how a child's environment is built and why a build is refused. In the BuildEnv table,
 * build_subprocess_env_from gets a fixed parent map and keeps only the inherited names from it. It
 * lays the optional base and then the optional overlay on top, and expands ${NAME} in their values
 * against the parent alone. Each row states either the exact map or the exact error. Other tests
 * pin the error texts, the ASCII name rule, the labelled message from check_env_keys, and the two
 * functions that read this process's live environment through environ and getenv.
 */
#include "runtime/subprocess.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <variant>

// POSIX defines environ, but no header is relied on to declare it; the ParentEnvironment test
// walks it to count entries.
extern char** environ;

namespace vesk::runtime::subprocess {
namespace {

using Kind = SubprocessEnvError::Kind;
using namespace std::string_literals;

// A host environment with more than the inherited names, so that leaks show.
const EnvMap kParent = {
    {"PATH", "/usr/bin:/bin"},
    {"HOME", "/home/ada"},
    {"USER", "ada"},
    {"LANG", "C.UTF-8"},
    {"TZ", "UTC"},
    {"SLACK_BOT_TOKEN", "xoxb-secret"},
    {"LC_NUMERIC", "de_DE.UTF-8"},
    {"TRICK", "${HOME}"},
    {"EMPTY", ""},
};

// The five kParent entries a built map keeps; SLACK_BOT_TOKEN, LC_NUMERIC, TRICK and EMPTY must
// stay out unless a base or overlay entry copies them in.
const EnvMap kInheritedFromParent = {
    {"PATH", "/usr/bin:/bin"}, {"HOME", "/home/ada"}, {"USER", "ada"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};

// Takes base by value and adds or replaces each extra entry in it. For example,
// with({PATH:/usr/bin:/bin}, {PATH:/opt/tools}) yields {PATH:/opt/tools}.
EnvMap with(EnvMap base, const EnvMap& extra) {
  for (const auto& [k, v] : extra) base.insert_or_assign(k, v);
  return base;
}

// std::nullopt for base or overlay means that map is not given. expected holds the exact map on
// success or the error the build must return.
struct BuildCase {
  std::string name;
  std::optional<EnvMap> base;
  std::optional<EnvMap> overlay;
  std::variant<EnvMap, SubprocessEnvError> expected;
};

// gtest prints a parameter through PrintTo; printing just the name keeps failure reports short.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class BuildEnv : public ::testing::TestWithParam<BuildCase> {};

// The alternative held in expected picks the check. A map means the build must succeed and match
// it entry for entry; an error means the build must fail with an equal error.
TEST_P(BuildEnv, BuildsExactlyOrFails) {
  const BuildCase& c = GetParam();
  const auto got = build_subprocess_env_from(kParent, c.base, c.overlay);
  if (const auto* env = std::get_if<EnvMap>(&c.expected)) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *env);
  } else {
    // The message is only built when got unexpectedly holds a map, so got-> is valid there.
    ASSERT_FALSE(got.has_value()) << "built " << got->size() << " entries";
    EXPECT_EQ(got.error(), std::get<SubprocessEnvError>(c.expected));
  }
}

// Worked rows: "${USER}${USER}:${EMPTY}}" gives "ada"+"ada"+":"+""+"}", so a stray closing brace
// stays literal and a parent name set to "" still resolves. WHERE reads the parent HOME
// (/home/ada), not the /srv set beside it. TRICK's value "${HOME}" is inserted but not expanded
// again. "$${USER}" gives "$ada". A name is read up to the first '}', hence 'A${B'. Overlay
// entries such as A cannot be referenced. The case names double as test names, so they must stay
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildEnv,
    ::testing::Values(
        BuildCase{"no_overlay_inherits_only_the_nine_present", std::nullopt, std::nullopt, kInheritedFromParent},
        BuildCase{"empty_overlay", std::nullopt, EnvMap{}, kInheritedFromParent},
        BuildCase{"overlay_adds", std::nullopt, EnvMap{{"DBT_TARGET", "prod"}},
                  with(kInheritedFromParent, {{"DBT_TARGET", "prod"}})},
        BuildCase{"overlay_replaces_inherited_path", std::nullopt, EnvMap{{"PATH", "/opt/tools"}},
                  with(kInheritedFromParent, {{"PATH", "/opt/tools"}})},
        BuildCase{"reference_in_the_middle", std::nullopt, EnvMap{{"CFG", "pre-${HOME}/post"}},
                  with(kInheritedFromParent, {{"CFG", "pre-/home/ada/post"}})},
        BuildCase{"reference_to_a_parent_variable_that_is_not_inherited", std::nullopt,
                  EnvMap{{"TOKEN", "${SLACK_BOT_TOKEN}"}},
                  with(kInheritedFromParent, {{"TOKEN", "xoxb-secret"}})},
        BuildCase{"several_and_adjacent_references", std::nullopt, EnvMap{{"X", "${USER}${USER}:${EMPTY}}"}},
                  with(kInheritedFromParent, {{"X", "adaada:}"}})},
        BuildCase{"reference_sees_the_parent_not_the_overridden_value", std::nullopt,
                  EnvMap{{"HOME", "/srv"}, {"WHERE", "${HOME}"}},
                  with(kInheritedFromParent, {{"HOME", "/srv"}, {"WHERE", "/home/ada"}})},
        BuildCase{"expansion_is_not_scanned_again", std::nullopt, EnvMap{{"X", "${TRICK}"}},
                  with(kInheritedFromParent, {{"X", "${HOME}"}})},
        BuildCase{"dollar_without_brace_is_literal", std::nullopt,
                  EnvMap{{"A", "$"}, {"B", "$HOME"}, {"C", "cost $5"}, {"D", "$${USER}"}, {"E", "}{$"}},
                  with(kInheritedFromParent,
                       {{"A", "$"}, {"B", "$HOME"}, {"C", "cost $5"}, {"D", "$ada"}, {"E", "}{$"}})},
        BuildCase{"base_under_overlay", EnvMap{{"A", "base"}, {"B", "base"}, {"TZ", "Europe/Paris"}},
                  EnvMap{{"B", "over"}},
                  with(kInheritedFromParent, {{"A", "base"}, {"B", "over"}, {"TZ", "Europe/Paris"}})},
        BuildCase{"base_references_resolve_against_the_parent", EnvMap{{"U", "${USER}"}}, std::nullopt,
                  with(kInheritedFromParent, {{"U", "ada"}})},
        BuildCase{"undefined_reference", std::nullopt, EnvMap{{"X", "${NOPE}"}},
                  SubprocessEnvError{Kind::UndefinedVar, "NOPE"}},
        BuildCase{"overlay_entries_are_not_references", std::nullopt, EnvMap{{"A", "1"}, {"B", "${A}"}},
                  SubprocessEnvError{Kind::UndefinedVar, "A"}},
        BuildCase{"unclosed_reference", std::nullopt, EnvMap{{"X", "abc${HOME"}},
                  SubprocessEnvError{Kind::InvalidTemplate, "unclosed '${' template"}},
        BuildCase{"empty_reference", std::nullopt, EnvMap{{"X", "${}"}},
                  SubprocessEnvError{Kind::InvalidTemplate, "invalid variable name '' in ${...} template"}},
        BuildCase{"reference_name_starting_with_a_digit", std::nullopt, EnvMap{{"X", "${1A}"}},
                  SubprocessEnvError{Kind::InvalidTemplate, "invalid variable name '1A' in ${...} template"}},
        BuildCase{"nested_reference_reads_to_the_first_brace", std::nullopt, EnvMap{{"X", "${A${B}}"}},
                  SubprocessEnvError{Kind::InvalidTemplate, "invalid variable name 'A${B' in ${...} template"}},
        BuildCase{"key_starting_with_a_digit", std::nullopt, EnvMap{{"1ABC", "x"}},
                  SubprocessEnvError{Kind::InvalidName, "1ABC"}},
        BuildCase{"key_with_a_dash", std::nullopt, EnvMap{{"MY-VAR", "x"}},
                  SubprocessEnvError{Kind::InvalidName, "MY-VAR"}},
        BuildCase{"empty_key", std::nullopt, EnvMap{{"", "x"}}, SubprocessEnvError{Kind::InvalidName, ""}},
        BuildCase{"bad_key_in_base", EnvMap{{"A=B", "x"}}, std::nullopt,
                  SubprocessEnvError{Kind::InvalidName, "A=B"}},
        BuildCase{"key_with_nul", std::nullopt, EnvMap{{"A\0B"s, "x"}},
                  SubprocessEnvError{Kind::InvalidName, "A\0B"s}},
        BuildCase{"value_with_nul", std::nullopt, EnvMap{{"A", "x\0y"s}}, SubprocessEnvError{Kind::NulByte, "A"}}),
    [](const auto& info) { return info.param.name; });

// Each kind wraps its detail in a fixed sentence. For InvalidName, a NUL in the name is shown as a
// backslash followed by 0, so "A\0B" prints as A\0B.
TEST(SubprocessEnvError, DisplayTexts) {
  EXPECT_EQ((SubprocessEnvError{Kind::UndefinedVar, "DB_PASS"}.display()),
            "undefined environment variable 'DB_PASS' referenced in ${...} template");
  EXPECT_EQ((SubprocessEnvError{Kind::InvalidTemplate, "unclosed '${' template"}.display()),
            "invalid ${...} template: unclosed '${' template");
  EXPECT_EQ((SubprocessEnvError{Kind::InvalidName, "1X"}.display()),
            "invalid environment variable name '1X': must match [A-Za-z_][A-Za-z0-9_]*");
  EXPECT_EQ((SubprocessEnvError{Kind::InvalidName, "A\0B"s}.display()),
            "invalid environment variable name 'A\\0B': must match [A-Za-z_][A-Za-z0-9_]*");
  EXPECT_EQ((SubprocessEnvError{Kind::NulByte, "A"}.display()),
            "environment variable 'A' has a value containing a NUL byte");
}

struct NameCase {
  std::string name;
  bool valid;
};

class EnvName : public ::testing::TestWithParam<NameCase> {};

// is_valid_env_name must accept exactly [A-Za-z_][A-Za-z0-9_]*. Empty, digit-first, punctuation,
// space, '=', any byte above 0x7F and an embedded NUL are all rejected.
TEST_P(EnvName, FollowsTheAsciiRule) { EXPECT_EQ(is_valid_env_name(GetParam().name), GetParam().valid); }

// The s suffix on "A\0"s keeps the NUL in the string; a plain literal would end before it and
// become just "A".
INSTANTIATE_TEST_SUITE_P(Table, EnvName,
                         ::testing::Values(NameCase{"A", true}, NameCase{"_", true}, NameCase{"_9", true},
                                           NameCase{"abc_DEF_123", true}, NameCase{"", false},
                                           NameCase{"9A", false}, NameCase{"A-B", false}, NameCase{"A B", false},
                                           NameCase{"A.B", false}, NameCase{"A=B", false},
                                           NameCase{"\xc3\x89T\xc3\x89", false}, NameCase{"A\xc3\xa9", false},
                                           NameCase{"A\0"s, false}));

// check_env_keys looks only at names, so the unclosed "${not checked" value passes. On failure it
// returns the label, a colon and the InvalidName text for 2ND, not for the later 3RD.
TEST(CheckEnvKeys, ReportsTheFirstBadKeyWithTheLabel) {
  EXPECT_TRUE(check_env_keys({{"A", "${not checked"}, {"B_2", ""}}, "env").has_value());
  const auto bad = check_env_keys({{"OK", "1"}, {"2ND", "x"}, {"3RD", "y"}}, "Command.env");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Command.env: invalid environment variable name '2ND': must match [A-Za-z_][A-Za-z0-9_]*");
  const auto step = check_env_keys({{"a-b", "x"}}, "run.env");
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), "run.env: invalid environment variable name 'a-b': must match [A-Za-z_][A-Za-z0-9_]*");
}

// parent_environment must agree with getenv for every name it returns. Counting environ before and
// after catches a call that sets or removes variables as a side effect.
TEST(ParentEnvironment, IsTheProcessEnvironmentUnchanged) {
  std::size_t before = 0;
  for (char** e = environ; *e != nullptr; ++e) ++before;
  const EnvMap parent = parent_environment();
  ASSERT_FALSE(parent.empty());
  for (const auto& [name, value] : parent) {
    const char* seen = std::getenv(name.c_str());
    ASSERT_NE(seen, nullptr) << name;
    EXPECT_EQ(value, seen) << name;
  }
  std::size_t after = 0;
  for (char** e = environ; *e != nullptr; ++e) ++after;
  EXPECT_EQ(before, after);
}

// Unlike the table tests, this reads the real process environment. Names in kInheritedNames that
// are unset are left out, not set to "".
TEST(BuildSubprocessEnv, TakesOnlyTheInheritedNamesFromThisProcess) {
  const auto env = build_subprocess_env(std::nullopt, std::nullopt);
  ASSERT_TRUE(env.has_value());
  EnvMap expected;
  for (std::string_view name : kInheritedNames) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) expected.emplace(key, value);
  }
  EXPECT_EQ(*env, expected);
  // Empty base and overlay maps build the same result as absent ones.
  EXPECT_EQ(build_subprocess_env(EnvMap{}, EnvMap{}), expected);
  // PATH is set in any test environment, so a reference to it resolves.
  const auto ref = build_subprocess_env(std::nullopt, EnvMap{{"P", "[${PATH}]"}});
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->at("P"), "[" + std::string(std::getenv("PATH")) + "]");
  // A variable the child does not inherit still resolves in its own ones,
  // from either map, and stays out of the child otherwise.
  ASSERT_EQ(setenv("VESK_TEST_HOST_ONLY", "host value", 1), 0);
  // The same reference is tried once from the overlay and once from the base. Both must resolve
  // against the host, and neither may copy the host-only variable into the child.
  for (const auto& [base, overlay] : std::vector<std::pair<std::optional<EnvMap>, std::optional<EnvMap>>>{
           {std::nullopt, EnvMap{{"Q", "<${VESK_TEST_HOST_ONLY}>"}}},
           {EnvMap{{"Q", "<${VESK_TEST_HOST_ONLY}>"}}, std::nullopt}}) {
    const auto own = build_subprocess_env(base, overlay);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->at("Q"), "<host value>");
    EXPECT_FALSE(own->contains("VESK_TEST_HOST_ONLY"));
  }
  // A later plain build still equals expected, so setting VESK_TEST_HOST_ONLY in the host does not
  // make it inherited.
  EXPECT_EQ(build_subprocess_env(std::nullopt, std::nullopt), expected);
  // Removed so that later tests in this process do not see it.
  unsetenv("VESK_TEST_HOST_ONLY");
}

}  // namespace
}  // namespace vesk::runtime::subprocess
