/*
 * Tests reading dbt profiles.yml: loading it from HOME/.dbt, parsing it into a DbtProfilesFile,
 * listing profiles as compact JSON, and resolving a profile and target to one output's
 * AdapterConfig. The top-level `config` key is never a profile, and one malformed entry makes the
 * whole file fail to parse. It also covers require_str, optional_str and optional_seconds, the
 * helpers connect uses to read output values, and the display text of each DbtProfileError kind.
 */
#include "runtime/kind/connection/dbt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cli_env.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::ScopedEnv;
using test::TestDir;
namespace stdfs = std::filesystem;

// Two profiles plus a `config` block that must be skipped; extra keys such as threads and
// extra_key are present to show they do not break parsing.
constexpr std::string_view kProfiles = R"(
config:
  send_anonymous_usage_stats: false
  use_colors: true
warehouse:
  target: prod
  outputs:
    prod:
      type: snowflake
      account: acme
      threads: 4
    dev:
      type: duckdb
      path: dev.duckdb
analytics:
  target: local
  extra_key: ignored
  outputs:
    local:
      type: duckdb
      path: "{{ env_var('DB_PATH') }}"
)";

// Each test gets a HOME of its own.
class DbtProfilesHome : public ::testing::Test {
 protected:
  // Each test gets its own HOME, so load_dbt_profiles and default_profiles_path resolve inside the
  // test directory.
  void SetUp() override { env_.set("HOME", home().string()); }
  stdfs::path home() const { return dir_ / "home"; }
  stdfs::path profiles() const { return home() / ".dbt" / "profiles.yml"; }
  void write(std::string_view text) { test::write_bytes(profiles(), std::string(text)); }

  TestDir dir_;
  ScopedEnv env_;
};

// Profiles are sorted by name and targets by name, keys appear in the order defaultTarget, name,
// targets, and the JSON has no spaces.
TEST_F(DbtProfilesHome, ListsProfilesSortedAsCompactJson) {
  write(kProfiles);
  auto json = load_dbt_profiles();
  ASSERT_TRUE(json.has_value()) << json.error().display();
  EXPECT_EQ(*json,
            R"({"profiles":[{"defaultTarget":"local","name":"analytics","targets":["local"]},)"
            R"({"defaultTarget":"prod","name":"warehouse","targets":["dev","prod"]}]})");
}

// An empty mapping parses and lists an empty profiles array.
TEST_F(DbtProfilesHome, EmptyMappingListsNoProfiles) {
  write("{}\n");
  auto json = load_dbt_profiles();
  ASSERT_TRUE(json.has_value()) << json.error().display();
  EXPECT_EQ(*json, R"({"profiles":[]})");
}

TEST_F(DbtProfilesHome, ConfigBlockAloneIsNoProfile) {
  write("config:\n  partial_parse: true\n");
  auto json = load_dbt_profiles();
  ASSERT_TRUE(json.has_value()) << json.error().display();
  EXPECT_EQ(*json, R"({"profiles":[]})");
}

// Nothing is written, so loading fails with NotFound and the message carries the full path it
// looked at.
TEST_F(DbtProfilesHome, MissingFileNamesThePath) {
  auto json = load_dbt_profiles();
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().kind, DbtProfileError::Kind::NotFound);
  EXPECT_EQ(json.error().display(), "profiles.yml not found at " + profiles().string());
}

TEST_F(DbtProfilesHome, DefaultPathIsDotDbtInHome) {
  EXPECT_EQ(default_profiles_path(), profiles());
}

// A directory at the file's path is a Read error that carries the operating system's message and
// code.
TEST_F(DbtProfilesHome, DirectoryInPlaceOfFileIsReadError) {
  std::filesystem::create_directories(profiles());
  auto json = load_dbt_profiles();
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().display(), "failed to read profiles.yml: Is a directory (os error 21)");
}

TEST(DbtProfilesLoad, PathWithNulIsRefused) {
  // The "s" literal keeps the embedded NUL in the string; a plain char pointer would end the path
  // at it.
  auto file = DbtProfilesFile::load(std::filesystem::path("/tmp/x\0/profiles.yml"s));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().display(), "failed to read profiles.yml: path contains a NUL byte");
}

struct ParseFaultCase {
  std::string name;
  std::string text;
  std::string detail;  // the reader's message after "failed to parse profiles.yml: "
  friend void PrintTo(const ParseFaultCase& c, std::ostream* os) { *os << c.name; }
};

class DbtProfilesParseFaults : public ::testing::TestWithParam<ParseFaultCase> {};

// One broken entry makes the whole file unreadable, for every profile in it.
TEST_P(DbtProfilesParseFaults, WholeFileRefused) {
  const auto& c = GetParam();
  // Each bad case is appended after a valid profile "good", so a failure shows that one bad entry
  // spoils the good one too; duplicate_profile repeats the key "good".
  auto file = DbtProfilesFile::parse("good:\n  target: a\n  outputs:\n    a:\n      type: duckdb\n" + c.text);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, DbtProfileError::Kind::Parse);
  EXPECT_THAT(file.error().display(), StartsWith("failed to parse profiles.yml: " + c.detail));
}

// not_yaml has an empty detail, so only the "failed to parse profiles.yml: " prefix is checked.
INSTANTIATE_TEST_SUITE_P(
    DbtProfilesParseFaults, DbtProfilesParseFaults,
    ::testing::Values(
        ParseFaultCase{"no_target", "bad:\n  outputs:\n    a:\n      type: duckdb\n", "missing field `target`"},
        ParseFaultCase{"no_outputs", "bad:\n  target: a\n", "missing field `outputs`"},
        ParseFaultCase{"not_a_profile", "settings: 3\n", "invalid type: integer `3`, expected struct RawProfile"},
        ParseFaultCase{"output_without_type", "bad:\n  target: a\n  outputs:\n    a:\n      path: x\n",
                       "missing field `type`"},
        ParseFaultCase{"numeric_type", "bad:\n  target: a\n  outputs:\n    a:\n      type: 5\n",
                       "invalid type: integer `5`, expected a string"},
        ParseFaultCase{"duplicate_profile", "good:\n  target: b\n  outputs: {}\n", "duplicate key `good`"},
        ParseFaultCase{"not_yaml", "bad: [\n", ""}),
    [](const auto& info) { return info.param.name; });

TEST(DbtProfilesParse, TopLevelThatIsNotAMappingIsRefused) {
  auto file = DbtProfilesFile::parse("- a\n- b\n");
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error().display(),
              StartsWith("failed to parse profiles.yml: invalid type: sequence, expected a map"));
}

TEST(DbtProfilesParse, EmptyTextHasNoProfiles) {
  // Empty text, a comment alone, and YAML null "~" each parse to a file with no profiles.
  for (const std::string text : {"", "# only a comment\n", "~\n"}) {
    auto file = DbtProfilesFile::parse(text);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    EXPECT_TRUE(file->profiles_info().empty());
  }
}

TEST(DbtProfilesParse, ProfilesInfoSortsProfilesAndTargets) {
  // Sorting is by byte order, so "B" comes before "a" and "b"; a default target naming no output,
  // here "missing", is still listed.
  auto file = DbtProfilesFile::parse(
      "b:\n  target: missing\n  outputs:\n    prod: {type: duckdb}\n    dev: {type: duckdb}\n"
      "a:\n  target: x\n  outputs:\n    x: {type: duckdb}\n"
      "B:\n  target: y\n  outputs:\n    y: {type: duckdb}\n");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->profiles_info(), (std::vector<ProfileInfo>{{"B", "y", {"y"}},
                                                             {"a", "x", {"x"}},
                                                             {"b", "missing", {"dev", "prod"}}}));
}

struct ResolveCase {
  std::string name;
  std::string profile;
  std::optional<std::string> target;
  std::string type;   // the resolved output's type, or empty for an error
  std::string error;  // the error's display text
  friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }
};

class DbtProfilesResolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(DbtProfilesResolve, PicksOneOutput) {
  const auto& c = GetParam();
  // Adds the profile "dangling", whose default target names no output, for the
  // default_names_nothing case.
  auto file = DbtProfilesFile::parse(std::string(kProfiles) +
                                     "dangling:\n  target: gone\n  outputs:\n    here: {type: duckdb}\n");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // Converts the case's optional string to the optional string_view that resolve takes.
  const std::optional<std::string_view> target = c.target ? std::optional<std::string_view>(*c.target) : std::nullopt;
  auto output = file->resolve(c.profile, target);
  if (c.type.empty()) {
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().display(), c.error);
  } else {
    ASSERT_TRUE(output.has_value()) << output.error().display();
    EXPECT_EQ(output->type, c.type);
  }
}

// Profile and target names match case-sensitively, a default target must name an existing output,
// and `config` is never a profile.
INSTANTIATE_TEST_SUITE_P(
    DbtProfilesResolve, DbtProfilesResolve,
    ::testing::Values(
        ResolveCase{"default_target", "warehouse", std::nullopt, "snowflake", ""},
        ResolveCase{"given_target", "warehouse", "dev", "duckdb", ""},
        ResolveCase{"no_profile", "nowhere", std::nullopt, "", "profile 'nowhere' not found in profiles.yml"},
        ResolveCase{"profile_case", "Warehouse", std::nullopt, "", "profile 'Warehouse' not found in profiles.yml"},
        ResolveCase{"no_target", "warehouse", "qa", "", "target 'qa' not found in profile 'warehouse'"},
        ResolveCase{"target_case", "warehouse", "Dev", "", "target 'Dev' not found in profile 'warehouse'"},
        ResolveCase{"default_names_nothing", "dangling", std::nullopt, "",
                    "target 'gone' not found in profile 'dangling'"},
        ResolveCase{"config_is_no_profile", "config", std::nullopt, "",
                    "profile 'config' not found in profiles.yml"}),
    [](const auto& info) { return info.param.name; });

// The values of one output, as `connect` reads them.
AdapterConfig output_of(const std::string& body) {
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void; the type "x" is arbitrary.
  auto file = DbtProfilesFile::parse("p:\n  target: t\n  outputs:\n    t:\n      type: x\n" + body);
  EXPECT_TRUE(file.has_value()) << file.error().display();
  auto output = file->resolve("p", std::nullopt);
  EXPECT_TRUE(output.has_value());
  return *output;
}

struct RequireStrCase {
  std::string name;
  std::string body;                   // lines of the output after `type`
  std::optional<std::string> value;   // nullopt: MissingField
  friend void PrintTo(const RequireStrCase& c, std::ostream* os) { *os << c.name; }
};

class DbtRequireStr : public ::testing::TestWithParam<RequireStrCase> {};

TEST_P(DbtRequireStr, TextOrMissingField) {
  const auto& c = GetParam();
  const AdapterConfig output = output_of(c.body);
  // Only string scalars count: a custom tag keeps its text, !!str turns 12 into "12", while
  // numbers, booleans, null, empty values, lists and maps all give MissingField; optional_str
  // returns the same value or nullopt.
  auto got = require_str(output, "path");
  if (c.value) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *c.value);
    EXPECT_EQ(optional_str(output, "path"), c.value);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ConnectionError::missing_field("path"));
    EXPECT_EQ(got.error().display(), "missing required field 'path' in profile output");
    EXPECT_EQ(optional_str(output, "path"), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DbtRequireStr, DbtRequireStr,
    ::testing::Values(RequireStrCase{"text", "      path: db.duckdb\n", "db.duckdb"},
                      RequireStrCase{"quoted_number", "      path: \"5\"\n", "5"},
                      RequireStrCase{"template_literal", "      path: \"{{ env_var('P') }}\"\n", "{{ env_var('P') }}"},
                      RequireStrCase{"tagged_text", "      path: !vault secret\n", "secret"},
                      RequireStrCase{"core_tag_text", "      path: !!str 12\n", "12"},
                      RequireStrCase{"missing", "      other: x\n", std::nullopt},
                      RequireStrCase{"number", "      path: 5\n", std::nullopt},
                      RequireStrCase{"tagged_number", "      path: !vault 5\n", std::nullopt},
                      RequireStrCase{"boolean", "      path: true\n", std::nullopt},
                      RequireStrCase{"null", "      path: null\n", std::nullopt},
                      RequireStrCase{"empty", "      path:\n", std::nullopt},
                      RequireStrCase{"list", "      path: [a]\n", std::nullopt},
                      RequireStrCase{"map", "      path: {a: b}\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct SecondsCase {
  std::string name;
  std::string value;
  std::optional<std::string> text;  // the Duration's text, nullopt: absent
  friend void PrintTo(const SecondsCase& c, std::ostream* os) { *os << c.name; }
};

class DbtOptionalSeconds : public ::testing::TestWithParam<SecondsCase> {};

// Only a non-negative whole number is read as seconds; 3661 gives "1h 1m 1s" and 0 gives "0s".
TEST_P(DbtOptionalSeconds, OnlyNonNegativeWholeNumbers) {
  const auto& c = GetParam();
  const AdapterConfig output = output_of("      query_timeout: " + c.value + "\n");
  auto got = optional_seconds(output, "query_timeout");
  if (c.text) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text(), *c.text);
  } else {
    EXPECT_FALSE(got.has_value());
  }
}

// A quoted number, a fraction, a negative number or plain text each give nullopt rather than an
// error.
INSTANTIATE_TEST_SUITE_P(DbtOptionalSeconds, DbtOptionalSeconds,
                         ::testing::Values(SecondsCase{"five_minutes", "300", "5m"},
                                           SecondsCase{"zero", "0", "0s"},
                                           SecondsCase{"mixed", "3661", "1h 1m 1s"},
                                           SecondsCase{"negative", "-1", std::nullopt},
                                           SecondsCase{"quoted", "\"300\"", std::nullopt},
                                           SecondsCase{"fraction", "1.5", std::nullopt},
                                           SecondsCase{"text", "soon", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// Each kind places its first field in its own text; TargetNotFound uses both fields, the profile
// first and the target second, and shows the target first.
TEST(DbtProfileErrorText, EachVariant) {
  using K = DbtProfileError::Kind;
  EXPECT_EQ((DbtProfileError{K::NotFound, "/h/.dbt/profiles.yml", {}}).display(),
            "profiles.yml not found at /h/.dbt/profiles.yml");
  EXPECT_EQ((DbtProfileError{K::Read, "boom", {}}).display(), "failed to read profiles.yml: boom");
  EXPECT_EQ((DbtProfileError{K::Parse, "bad", {}}).display(), "failed to parse profiles.yml: bad");
  EXPECT_EQ((DbtProfileError{K::ProfileNotFound, "p", {}}).display(), "profile 'p' not found in profiles.yml");
  EXPECT_EQ((DbtProfileError{K::TargetNotFound, "p", "t"}).display(), "target 't' not found in profile 'p'");
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
