// BigQuery's access token: the identity value's template, the order of the
// credential sources, and every failure of reading them. Token exchanges
// that succeed run against the local token endpoint in
// tests/python/test_google_auth.py; here a source is recognised by the
// failure it gives.
#include "runtime/kind/connection/bigquery_auth.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "runtime/kind/connection/cli_env.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using ::testing::StartsWith;
using test::ScopedEnv;
using test::TestDir;
using test::write_bytes;

// ---------------------------------------------------------------- the template

struct TemplateCase {
  std::string value;
  std::string expanded;  // empty with an error
  std::string error;     // the whole display text
};
class IdentityTemplate : public ::testing::TestWithParam<TemplateCase> {
 protected:
  void SetUp() override {
    env_.set("VESK_T_A", "alpha");
    env_.set("VESK_T_DOLLAR", "$${VESK_T_A}");
    env_.set("VESK_T_BAD", "\xff\xfe");
    env_.set("VESK_T_EMPTY", "");
    env_.unset("VESK_T_UNSET");
  }
  ScopedEnv env_;
};

TEST_P(IdentityTemplate, ExpandsBracedNamesOnly) {
  const auto& c = GetParam();
  const auto got = expand_identity_template(c.value);
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.expanded);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().kind, ConnectionError::Kind::Auth);
    EXPECT_EQ(got.error().display(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityTemplate,
    ::testing::Values(
        TemplateCase{"", "", ""}, TemplateCase{"/plain/path.json", "/plain/path.json", ""},
        TemplateCase{"$", "$", ""}, TemplateCase{"a$", "a$", ""}, TemplateCase{"$$", "$$", ""},
        TemplateCase{"$VESK_T_A", "$VESK_T_A", ""}, TemplateCase{"$x${VESK_T_A}", "$xalpha", ""},
        TemplateCase{"$${VESK_T_A}", "$alpha", ""}, TemplateCase{"${VESK_T_A}/${VESK_T_A}.json", "alpha/alpha.json", ""},
        TemplateCase{"${VESK_T_DOLLAR}", "$${VESK_T_A}", ""}, TemplateCase{"a${VESK_T_EMPTY}b", "ab", ""},
        TemplateCase{"}{$}", "}{$}", ""}, TemplateCase{"${VESK_T_A}}", "alpha}", ""},
        TemplateCase{"${}", "", "authentication failed: environment variable '' referenced by identity is not set"},
        TemplateCase{"x${VESK_T_UNSET}y", "",
                     "authentication failed: environment variable 'VESK_T_UNSET' referenced by identity is not set"},
        TemplateCase{"${VESK_T_BAD}", "",
                     "authentication failed: environment variable 'VESK_T_BAD' referenced by identity is not set"},
        TemplateCase{"${ VESK_T_A}", "",
                     "authentication failed: environment variable ' VESK_T_A' referenced by identity is not set"},
        TemplateCase{"${", "", "authentication failed: unterminated '${' in identity env template: ${"},
        TemplateCase{"/home/${VESK_T_A", "",
                     "authentication failed: unterminated '${' in identity env template: /home/${VESK_T_A"},
        TemplateCase{"${VESK_T_A}/${", "",
                     "authentication failed: unterminated '${' in identity env template: ${VESK_T_A}/${"},
        TemplateCase{"$${", "", "authentication failed: unterminated '${' in identity env template: $${"}));

// ---------------------------------------------------------------- the sources

// Files whose failures tell the sources apart.
class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(dir_ / "home/.config/gcloud/application_default_credentials.json", R"({"type":"default"})");
    write_bytes(dir_ / "identity.json", R"({"type":"identity"})");
    write_bytes(dir_ / "process.json", R"({"type":"process"})");
    write_bytes(dir_ / "keyfile.json", R"({"client_email":"e","private_key":"k"})");
    env_.set("HOME", (dir_ / "home").string());
    env_.set("GOOGLE_APPLICATION_CREDENTIALS", (dir_ / "process.json").string());
    env_.set("VESK_T_DIR", dir_.path().string());
  }
  static std::string adc_type(std::string_view type) {
    return fmt::format(
        "authentication failed: cannot parse ADC file: unknown variant `{}`, expected `service_account` or "
        "`authorized_user` at line 1 column 9",
        type);
  }
  TestDir dir_;
  ScopedEnv env_;
};

TEST_F(Sources, IdentityThenKeyFileThenDefaultNeverTheProcessVariable) {
  const std::string keyfile = (dir_ / "keyfile.json").string();
  const std::string keyfile_error = "authentication failed: cannot parse keyfile: missing field `token_uri` at line 1 column 1";
  const subprocess::EnvMap identity{{"GOOGLE_APPLICATION_CREDENTIALS", "${VESK_T_DIR}/identity.json"}};
  struct Case {
    BigQueryCredentialSource source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt}, adc_type("default")},
      {{keyfile, std::nullopt}, keyfile_error},
      {{keyfile, identity}, adc_type("identity")},
      {{std::nullopt, identity}, adc_type("identity")},
      {{keyfile, subprocess::EnvMap{}}, keyfile_error},
      {{std::nullopt, subprocess::EnvMap{}}, adc_type("default")},
      {{keyfile, subprocess::EnvMap{{"google_application_credentials", "x"}, {"OTHER", "y"}}}, keyfile_error},
      {{std::nullopt, subprocess::EnvMap{{"OTHER", "y"}}}, adc_type("default")},
      // The identity's source has no fall-back: its failure is the result.
      {{keyfile, subprocess::EnvMap{{"GOOGLE_APPLICATION_CREDENTIALS", "${VESK_T_UNSET_NAME}"}}},
       "authentication failed: environment variable 'VESK_T_UNSET_NAME' referenced by identity is not set"},
      {{keyfile, subprocess::EnvMap{{"GOOGLE_APPLICATION_CREDENTIALS", ""}}},
       "authentication failed: cannot read ADC file: No such file or directory (os error 2)"},
      {{(dir_ / "no-keyfile.json").string(), std::nullopt},
       "authentication failed: cannot read keyfile: No such file or directory (os error 2)"},
  };
  env_.unset("VESK_T_UNSET_NAME");
  for (const auto& c : cases) {
    const auto got = bigquery_access_token(c.source);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

// Below HOME; without it (unset or empty), below the home directory the
// password database gives the user.
TEST_F(Sources, DefaultFileIsBelowHomeOrTheUsersHomeDirectory) {
  EXPECT_EQ(default_adc_path(), dir_ / "home/.config/gcloud/application_default_credentials.json");
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  ASSERT_EQ(::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  const std::filesystem::path users_file =
      std::filesystem::path(entry.pw_dir) / ".config/gcloud/application_default_credentials.json";
  env_.unset("HOME");
  EXPECT_EQ(default_adc_path(), users_file);
  env_.set("HOME", "");
  EXPECT_EQ(default_adc_path(), users_file);
  env_.set("HOME", (dir_ / "home").string());

  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "home");
  const auto got = bigquery_access_token({});
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), adc_type("default"));
}

// ---------------------------------------------------------------- the files

struct FileCase {
  std::string content;
  std::string error;  // the whole display text, or its start when it ends in "…"
};

class AdcFiles : public ::testing::TestWithParam<FileCase> {
 protected:
  TestDir dir_;
};

TEST_P(AdcFiles, EachFailureWithItsText) {
  const auto path = write_bytes(dir_ / "adc.json", GetParam().content);
  const auto got = token_from_adc_path(path);
  ASSERT_FALSE(got.has_value());
  std::string expected = GetParam().error;
  if (expected.ends_with("…")) {
    expected.resize(expected.size() - std::string_view("…").size());
    EXPECT_THAT(got.error().display(), StartsWith(expected));
  } else {
    EXPECT_EQ(got.error().display(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdcFiles,
    ::testing::Values(
        FileCase{"{}", "authentication failed: cannot parse ADC file: missing field `type` at line 1 column 1"},
        FileCase{"[1]", "authentication failed: cannot parse ADC file: invalid type: sequence, expected internally "
                        "tagged enum AdcFile at line 1 column 1"},
        FileCase{"not json", "authentication failed: cannot parse ADC file: …"},
        FileCase{"", "authentication failed: cannot parse ADC file: …"},
        FileCase{R"({"type":"external_account","audience":"x"})",
                 "authentication failed: cannot parse ADC file: unknown variant `external_account`, expected "
                 "`service_account` or `authorized_user` at line 1 column 9"},
        FileCase{R"({"type":"authorized_user","client_id":"i","client_secret":"s"})",
                 "authentication failed: cannot parse ADC file: missing field `refresh_token` at line 1 column 1"},
        FileCase{R"({"type":"authorized_user","client_id":"i","client_secret":5,"refresh_token":"r"})",
                 "authentication failed: cannot parse ADC file: invalid type: integer `5`, expected a string at "
                 "line 1 column 59"},
        FileCase{R"({"type":"service_account","client_email":"e","private_key":"k"})",
                 "authentication failed: cannot parse ADC file: missing field `token_uri` at line 1 column 1"},
        // The kind decides the path taken: a service account's key is read
        // first; a user's refresh token goes straight to the file's endpoint.
        FileCase{R"({"type":"service_account","client_email":"e","private_key":"k","token_uri":"u","x":1})",
                 "authentication failed: invalid private key: …"},
        FileCase{R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r",)"
                 R"("token_uri":"http://127.0.0.1:1/token"})",
                 "http error: …"}));

TEST(KeyFile, ReadAsCredentialsWhateverItsType) {
  TestDir dir;
  const auto error_of = [&](std::string_view content) {
    const auto path = write_bytes(dir / "key.json", content);
    const auto got = bigquery_access_token({path.string(), std::nullopt});
    return got.has_value() ? std::string("no error") : got.error().display();
  };
  EXPECT_EQ(error_of(R"({"type":"service_account","client_email":"e","private_key":"k","project_id":"p"})"),
            "authentication failed: cannot parse keyfile: missing field `token_uri` at line 1 column 1");
  EXPECT_EQ(error_of("[]"),
            "authentication failed: cannot parse keyfile: invalid type: sequence, expected struct Credentials at "
            "line 1 column 1");
  EXPECT_THAT(error_of(R"({"type":"authorized_user","client_email":"e","private_key":"k","token_uri":"u"})"),
              StartsWith("authentication failed: invalid private key: "));
}

TEST(ServiceAccountToken, AnUnusableKeyIsAnAuthError) {
  const auto got = service_account_token("e", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                                         "http://127.0.0.1:1/token");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ConnectionError::Kind::Auth);
  EXPECT_THAT(got.error().text, StartsWith("invalid private key: "));
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
