/*
 * Checks the Connection kind from reading to writing: a ConnectionSpec is read from YAML and
 * validated, then resolved into a ResolvedConnection under a connection name with an optional
 * identity environment, and finally written as YAML and read back. Spec cases go through
 * spec_outcome, whose result is compared with "ok" or with an error's exact display text, so every
 * case pins both the wording and the line and column. Resolution cases build a spec with spec_of
 * and pass it to ResolvedConnection::from_spec. The write cases pass that result through yaml_of
 * and compare the text byte for byte, then read it back in both scalar modes.
 */
#include "runtime/kind/connection.hpp"

#include <gtest/gtest.h>

#include "spec_reading.hpp"
#include "support/record.hpp"

namespace vesk::runtime::kind {
namespace {

using testing::read_yaml;
using testing::spec_outcome;
using testing::SpecCase;

constexpr char kSnowflake[] =
    "type: snowflake\naccount: acme\nuser: loader\ndatabase: raw\nschema: public\nwarehouse: wh\n"
    "privateKeyPath: /keys/rsa.p8\n";

// Plain concatenation. The base must end in a newline, or the first appended key would join its
// last line.
std::string with(std::string_view base, std::string_view more) { return std::string(base) + std::string(more); }

class ConnectionSpecs : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ConnectionSpecs, ReadAndValidate) {
  // The whole outcome is compared as one string, so any change to error wording, to the order in
  // which fields are checked, or to line and column reporting makes a case fail here.
  EXPECT_EQ(spec_outcome<ConnectionSpec>(GetParam().text), GetParam().outcome);
}

// Where two fields are empty, the earlier declared field is the one reported: project before
// dataset, account before database, user before warehouse, role before privateKeyPath. Only some
// fields are checked for emptiness: a profile of blanks passes, as do empty target, profilesDir,
// keyfile, method, location and identity. An empty optional executionProject or role is refused,
// but a null one is not. Values must be YAML strings, so plain numbers are refused and quoted ones
// pass. A timeout also needs a unit. The type tag is case-sensitive and may appear anywhere.
// Unknown keys are ignored even when repeated, but a repeated known field is refused.
INSTANTIATE_TEST_SUITE_P(
    ConnectionSpecs, ConnectionSpecs,
    ::testing::Values(
        // validation, each variant's fields in their order
        SpecCase{"dbt", "type: dbt\nprofile: analytics\n", "ok"},
        SpecCase{"dbt blank profile passes", "type: dbt\nprofile: '   '\n", "ok"},
        SpecCase{"dbt empty profile", "type: dbt\nprofile: ''\n",
                 "invalid spec for kind Connection: profile must not be empty"},
        SpecCase{"dbt empty target passes", "type: dbt\nprofile: p\ntarget: ''\nprofilesDir: ''\n", "ok"},
        SpecCase{"bigquery", "type: bigquery\nproject: p\ndataset: d\n", "ok"},
        SpecCase{"bigquery empty project first", "type: bigquery\nproject: ''\ndataset: ''\n",
                 "invalid spec for kind Connection: project must not be empty"},
        SpecCase{"bigquery empty dataset", "type: bigquery\nproject: p\ndataset: ''\n",
                 "invalid spec for kind Connection: dataset must not be empty"},
        SpecCase{"bigquery empty executionProject", "type: bigquery\nproject: p\ndataset: d\nexecutionProject: ''\n",
                 "invalid spec for kind Connection: executionProject must not be empty"},
        SpecCase{"bigquery null executionProject", "type: bigquery\nproject: p\ndataset: d\nexecutionProject: ~\n", "ok"},
        SpecCase{"bigquery empty keyfile, method, location pass",
                 "type: bigquery\nproject: p\ndataset: d\nkeyfile: ''\nmethod: ''\nlocation: ''\nidentity: ''\n", "ok"},
        SpecCase{"duckdb", "type: duckdb\npath: ./warehouse.duckdb\n", "ok"},
        SpecCase{"duckdb empty path", "type: duckdb\npath: ''\n",
                 "invalid spec for kind Connection: path must not be empty"},
        SpecCase{"duckdb with identity", "type: duckdb\npath: a.db\nidentity: creds\n", "ok"},
        SpecCase{"snowflake", kSnowflake, "ok"},
        SpecCase{"snowflake with identity and timeout", with(kSnowflake, "identity: creds\ntimeout: 10m\n"), "ok"},
        SpecCase{"snowflake empty role", with(kSnowflake, "role: ''\n"),
                 "invalid spec for kind Connection: role must not be empty"},
        SpecCase{"snowflake role before privateKeyPath",
                 "type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: w\nrole: ''\n"
                 "privateKeyPath: ''\n",
                 "invalid spec for kind Connection: role must not be empty"},
        SpecCase{"snowflake user before warehouse",
                 "type: snowflake\naccount: a\nuser: ''\ndatabase: d\nschema: s\nwarehouse: ''\nprivateKeyPath: k\n",
                 "invalid spec for kind Connection: user must not be empty"},
        SpecCase{"snowflake empty privateKeyPath",
                 "type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: w\nprivateKeyPath: ''\n",
                 "invalid spec for kind Connection: privateKeyPath must not be empty"},
        SpecCase{"snowflake empty account",
                 "type: snowflake\naccount: ''\nuser: u\ndatabase: ''\nschema: s\nwarehouse: w\nprivateKeyPath: k\n",
                 "invalid spec for kind Connection: account must not be empty"},
        SpecCase{"snowflake empty database",
                 "type: snowflake\naccount: a\nuser: u\ndatabase: ''\nschema: ''\nwarehouse: w\nprivateKeyPath: k\n",
                 "invalid spec for kind Connection: database must not be empty"},
        SpecCase{"snowflake empty schema",
                 "type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: ''\nwarehouse: w\nprivateKeyPath: k\n",
                 "invalid spec for kind Connection: schema must not be empty"},
        SpecCase{"snowflake empty warehouse",
                 "type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: ''\nprivateKeyPath: k\n",
                 "invalid spec for kind Connection: warehouse must not be empty"},
        // reading
        SpecCase{"plain number project", "type: bigquery\nproject: 123\ndataset: d\n",
                 "invalid type: integer `123`, expected a string at line 2 column 10"},
        SpecCase{"quoted number project", "type: bigquery\nproject: '123'\ndataset: d\n", "ok"},
        SpecCase{"plain number account", "type: snowflake\naccount: 42\n",
                 "invalid type: integer `42`, expected a string at line 2 column 10"},
        SpecCase{"plain number timeout", "type: bigquery\nproject: p\ndataset: d\ntimeout: 30\n",
                 "invalid type: integer `30`, expected a string at line 4 column 10"},
        SpecCase{"timeout without a unit", "type: bigquery\nproject: p\ndataset: d\ntimeout: '30'\n",
                 "time unit needed, for example 30sec or 30ms at line 4 column 10"},
        SpecCase{"timeout not a duration", with(kSnowflake, "timeout: soon\n"),
                 "expected number at 0 at line 8 column 10"},
        SpecCase{"capitalised tag", "type: BigQuery\nproject: p\ndataset: d\n",
                 "unknown variant `BigQuery`, expected one of `dbt`, `bigquery`, `duckdb`, `snowflake` at line 1 column 7"},
        SpecCase{"tag missing", "project: p\ndataset: d\n", "missing field `type` at line 1 column 1"},
        SpecCase{"tag given twice", "type: duckdb\npath: p\ntype: duckdb\n", "duplicate field `type` at line 3 column 1"},
        SpecCase{"tag anywhere", "path: p\nidentity: i\ntype: duckdb\n", "ok"},
        SpecCase{"first missing in declared order", "type: snowflake\naccount: a\nuser: u\nprivateKeyPath: k\n",
                 "missing field `database` at line 1 column 1"},
        SpecCase{"dbt profile missing", "type: dbt\ntarget: dev\n", "missing field `profile` at line 1 column 1"},
        SpecCase{"field given twice", "type: duckdb\npath: a\npath: b\n", "duplicate field `path` at line 3 column 1"},
        SpecCase{"dbtCloud a text", "type: dbt\nprofile: p\ndbtCloud: yes\n",
                 "invalid type: string \"yes\", expected struct DbtCloudSpec at line 3 column 11"},
        SpecCase{"credentialsFile a boolean", "type: dbt\nprofile: p\ndbtCloud:\n  credentialsFile: true\n",
                 "invalid type: boolean `true`, expected a string at line 4 column 20"},
        SpecCase{"spec a sequence", "- duckdb\n",
                 "invalid type: sequence, expected internally tagged enum ConnectionSpec at line 1 column 1"},
        SpecCase{"other keys ignored", "type: duckdb\npath: p\nprofile: 5\nextra: [1]\nextra: x\n", "ok"}));

// Reads one fully populated spec of each of three variants to check that camelCase YAML keys land
// in the matching snake_case members.
TEST(ConnectionSpecRecord, ReadsEveryFieldOfEachVariant) {
  auto bq = read_yaml<ConnectionSpec>(
      "type: bigquery\nproject: p\ndataset: d\nexecutionProject: e\nmethod: service-account\nkeyfile: k.json\n"
      "timeout: 1h 30m\nlocation: EU\nidentity: creds\n");
  // The ASSERT returns before *bq is dereferenced, so a failed read shows its error text instead
  // of reaching an empty result.
  ASSERT_TRUE(bq.has_value()) << bq.error().display();
  // std::get throws if the read picked another variant, so this also checks that the bigquery tag
  // selected ConnectionSpec::BigQuery.
  const auto& big = std::get<ConnectionSpec::BigQuery>(*bq);
  EXPECT_EQ(big.execution_project, "e");
  EXPECT_EQ(big.method, "service-account");
  EXPECT_EQ(big.keyfile, "k.json");
  ASSERT_TRUE(big.timeout.has_value());
  // text keeps the duration exactly as written, spacing included, so it can be written back
  // unchanged.
  EXPECT_EQ(big.timeout->text(), "1h 30m");
  // "1h 30m" works out as 3600 + 30 × 60 = 5400 seconds.
  EXPECT_EQ(big.timeout->secs(), 5400u);
  EXPECT_EQ(big.location, "EU");
  // identity and type_name are asked of the whole spec rather than of the variant, so they are
  // available whichever variant was read.
  EXPECT_EQ(bq->identity(), "creds");
  EXPECT_EQ(bq->type_name(), "bigquery");

  // profilesDir keeps "~" as written, with no home expansion. "dbtCloud: {}" gives a present
  // DbtCloudSpec with default members, which differs from the null case below.
  auto dbt = read_yaml<ConnectionSpec>("type: dbt\nprofile: p\ntarget: dev\nprofilesDir: ~/.dbt\ndbtCloud: {}\n");
  ASSERT_TRUE(dbt.has_value()) << dbt.error().display();
  const auto& d = std::get<ConnectionSpec::Dbt>(*dbt);
  EXPECT_EQ(d.profiles_dir, "~/.dbt");
  // Comparing the optional with DbtCloudSpec{} requires it to hold a value equal to the default.
  EXPECT_EQ(d.dbt_cloud, DbtCloudSpec{});
  // No identity key gives an empty identity, not an empty string.
  EXPECT_FALSE(dbt->identity().has_value());

  auto null_cloud = read_yaml<ConnectionSpec>("type: dbt\nprofile: p\ndbtCloud: null\n");
  ASSERT_TRUE(null_cloud.has_value()) << null_cloud.error().display();
  // An explicit null dbtCloud reads as absent. The resolution cases show it then behaves like
  // leaving the key out.
  EXPECT_FALSE(std::get<ConnectionSpec::Dbt>(*null_cloud).dbt_cloud.has_value());
}

// ---- resolution ----------------------------------------------------------------

ConnectionSpec spec_of(std::string_view yaml) {
  // A failed read is recorded as a non-fatal failure, and the test goes on with a
  // default-constructed ConnectionSpec. The first message to read in a failing test is therefore
  // the one from this EXPECT.
  auto spec = read_yaml<ConnectionSpec>(yaml);
  EXPECT_TRUE(spec.has_value()) << spec.error().display();
  return spec.value_or(ConnectionSpec{});
}

struct CloudCase {
  std::string_view label;
  std::string_view spec;
  // The expected dbt_cloud_credentials_file after resolution; nullopt means no file at all.
  std::optional<std::string_view> credentials_file;
};
// gtest calls this to name a failing parameter by its label instead of printing the struct's
// bytes.
void PrintTo(const CloudCase& c, std::ostream* os) { *os << c.label; }

class ResolveDbtCloud : public ::testing::TestWithParam<CloudCase> {};

TEST_P(ResolveDbtCloud, WorksOutTheCredentialsFile) {
  // Resolved with no identity environment, since these cases look only at the dbt cloud file.
  const auto resolved = ResolvedConnection::from_spec("conn", spec_of(GetParam().spec), std::nullopt);
  const auto& dbt = std::get<ResolvedConnection::Dbt>(resolved);
  EXPECT_EQ(dbt.dbt_cloud_credentials_file, GetParam().credentials_file);
}

// dbtCloud absent or null gives no file. A dbtCloud that is present without a credentialsFile,
// whether {} or null, gives the default "~/.dbt/dbt_cloud.yml", unexpanded. A given
// credentialsFile is taken as is.
INSTANTIATE_TEST_SUITE_P(
    ResolveDbtCloud, ResolveDbtCloud,
    ::testing::Values(CloudCase{"no dbtCloud", "type: dbt\nprofile: p\n", std::nullopt},
                      CloudCase{"null dbtCloud", "type: dbt\nprofile: p\ndbtCloud: ~\n", std::nullopt},
                      CloudCase{"empty dbtCloud", "type: dbt\nprofile: p\ndbtCloud: {}\n", "~/.dbt/dbt_cloud.yml"},
                      CloudCase{"dbtCloud without a file", "type: dbt\nprofile: p\ndbtCloud: {credentialsFile: ~}\n",
                                "~/.dbt/dbt_cloud.yml"},
                      CloudCase{"dbtCloud with a file", "type: dbt\nprofile: p\ndbtCloud: {credentialsFile: /c.yml}\n",
                                "/c.yml"}));

TEST(ResolvedConnectionBuild, CopiesTheSpecUnderTheConnectionsName) {
  // Sets every optional snowflake field, so the equality below covers all of ResolvedSnowflake.
  const auto spec = spec_of(with(kSnowflake, "role: loader\ntimeout: 90m\nidentity: creds\n"));
  // "${TOKEN}" is an ordinary value here. Comparing against env below checks that from_spec stores
  // the map with no expansion.
  const subprocess::EnvMap env{{"SNOWFLAKE_TOKEN", "${TOKEN}"}};
  const auto resolved = ResolvedConnection::from_spec("sf", spec, env);
  // Designated initialisers must follow member declaration order. The name "sf" comes from
  // from_spec's first argument, not from the spec.
  const ResolvedSnowflake expected{.name = "sf",
                                   .account = "acme",
                                   .user = "loader",
                                   .database = "raw",
                                   .schema = "public",
                                   .warehouse = "wh",
                                   .role = "loader",
                                   .private_key_path = "/keys/rsa.p8",
                                   .timeout = Duration::parse("90m").value(),
                                   .identity_env = env};
  EXPECT_EQ(std::get<ResolvedConnection::Snowflake>(resolved), expected);
  EXPECT_EQ(resolved.name(), "sf");
  EXPECT_EQ(resolved.type_name(), "snowflake");
  // identity_env comes only from from_spec's third argument. The spec's own "identity: creds"
  // leaves it empty when that argument is nullopt.
  EXPECT_EQ(resolved.identity_env(), env);

  const auto without = ResolvedConnection::from_spec("sf", spec, std::nullopt);
  EXPECT_FALSE(without.identity_env().has_value());
}

// ---- writing and reading back ----------------------------------------------------

std::string yaml_of(const ResolvedConnection& connection) {
  // A writing failure is recorded, and the empty string returned then also fails the exact text
  // comparison.
  auto text = to_yaml_text(connection);
  EXPECT_TRUE(text.has_value()) << text.error().display();
  return text.value_or("");
}

struct WriteCase {
  std::string_view label;
  // A std::string, because some specs are built with `with`.
  std::string spec;
  // The exact expected output, with no trailing newline.
  std::string_view written;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class ResolvedConnectionYaml : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ResolvedConnectionYaml, WritesInOrderAndReadsBackEqual) {
  // The identity environment carries a recognisable value, so the test can check that it never
  // appears in the written text.
  const auto resolved =
      ResolvedConnection::from_spec("conn", spec_of(GetParam().spec), subprocess::EnvMap{{"KEY", "secret"}});
  const std::string text = yaml_of(resolved);
  EXPECT_EQ(text, GetParam().written);
  EXPECT_EQ(text.find("secret"), std::string::npos) << "the identity environment is never written";

  // identity_env is never written, so nothing read back can hold it. The comparison is therefore
  // against a copy with it cleared.
  auto without_env = resolved;
  // The cast to the variant base lets std::visit reach whichever alternative is held. Every
  // alternative has an identity_env member to reset.
  std::visit([](auto& c) { c.identity_env.reset(); }, static_cast<ResolvedConnection::variant&>(without_env));
  // Every written value is double-quoted, so texts such as "123", "true", "null" and "007" read
  // back as the same strings in either scalar mode.
  for (const ScalarMode mode : {ScalarMode::Typed, ScalarMode::Direct}) {
    auto back = read_yaml<ResolvedConnection>(text, mode);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, without_env) << text;
    EXPECT_FALSE(back->identity_env().has_value());
  }
}

// Output order is type, then name, then the variant's fields in a fixed order. Absent optionals
// are written as null, except the snowflake timeout, which is left out when absent and written
// last when set. Timeouts are written in their original text, such as "90m" or "1.5h". The spec's
// identity is not written for any variant.
INSTANTIATE_TEST_SUITE_P(
    ResolvedConnectionYaml, ResolvedConnectionYaml,
    ::testing::Values(
        WriteCase{"dbt without optionals", "type: dbt\nprofile: p\n",
                  "type: \"dbt\"\nname: \"conn\"\nprofile: \"p\"\ntarget: null\nprofilesDir: null\n"
                  "dbtCloudCredentialsFile: null"},
        WriteCase{"dbt with everything",
                  "type: dbt\nprofile: p\ntarget: dev\nprofilesDir: /d\ndbtCloud: {}\nidentity: creds\n",
                  "type: \"dbt\"\nname: \"conn\"\nprofile: \"p\"\ntarget: \"dev\"\nprofilesDir: \"/d\"\n"
                  "dbtCloudCredentialsFile: \"~/.dbt/dbt_cloud.yml\""},
        WriteCase{"bigquery without optionals", "type: bigquery\nproject: p\ndataset: d\n",
                  "type: \"bigquery\"\nname: \"conn\"\nproject: \"p\"\ndataset: \"d\"\nexecutionProject: null\n"
                  "method: null\nkeyfile: null\ntimeout: null\nlocation: null"},
        WriteCase{"bigquery with everything",
                  "type: bigquery\nproject: '123'\ndataset: 'true'\nexecutionProject: e\nmethod: oauth\n"
                  "keyfile: k\ntimeout: 90m\nlocation: 'null'\nidentity: creds\n",
                  "type: \"bigquery\"\nname: \"conn\"\nproject: \"123\"\ndataset: \"true\"\nexecutionProject: \"e\"\n"
                  "method: \"oauth\"\nkeyfile: \"k\"\ntimeout: \"90m\"\nlocation: \"null\""},
        WriteCase{"duckdb", "type: duckdb\npath: '007'\nidentity: creds\n",
                  "type: \"duckdb\"\nname: \"conn\"\npath: \"007\""},
        WriteCase{"snowflake without optionals", kSnowflake,
                  "type: \"snowflake\"\nname: \"conn\"\naccount: \"acme\"\nuser: \"loader\"\ndatabase: \"raw\"\n"
                  "schema: \"public\"\nwarehouse: \"wh\"\nrole: null\nprivateKeyPath: \"/keys/rsa.p8\""},
        WriteCase{"snowflake with everything", with(kSnowflake, "role: r\ntimeout: 1.5h\n"),
                  "type: \"snowflake\"\nname: \"conn\"\naccount: \"acme\"\nuser: \"loader\"\ndatabase: \"raw\"\n"
                  "schema: \"public\"\nwarehouse: \"wh\"\nrole: \"r\"\nprivateKeyPath: \"/keys/rsa.p8\"\n"
                  "timeout: \"1.5h\""}));

// Read in Direct mode, the spec-only keys are ignored rather than refused. "identity: creds" does
// not set identity_env, and the dbtCloud credentialsFile x does not become
// dbt_cloud_credentials_file, which stays null.
TEST(ResolvedConnectionRead, IgnoresKeysOfTheSpecForm) {
  auto back = read_yaml<ResolvedConnection>(
      "type: dbt\nname: n\nprofile: p\nidentity: creds\ndbtCloud: {credentialsFile: x}\n", ScalarMode::Direct);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  const ResolvedDbt expected{.name = "n",
                             .profile = "p",
                             .target = std::nullopt,
                             .profiles_dir = std::nullopt,
                             .dbt_cloud_credentials_file = std::nullopt,
                             .identity_env = std::nullopt};
  EXPECT_EQ(std::get<ResolvedConnection::Dbt>(*back), expected);
}

class ResolvedConnectionRefusals : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ResolvedConnectionRefusals, NameTheFault) {
  // Read without a scalar mode argument.
  auto back = read_yaml<ResolvedConnection>(GetParam().text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().display(), GetParam().outcome);
}

// The resolved form needs a name and every required variant field, accepts the same four tags as
// the spec, and refuses a timeout without a unit, as the spec does.
INSTANTIATE_TEST_SUITE_P(
    ResolvedConnectionRefusals, ResolvedConnectionRefusals,
    ::testing::Values(
        SpecCase{"not a mapping", "duckdb\n",
                 "invalid type: string \"duckdb\", expected internally tagged enum ResolvedConnection at line 1 column 1"},
        SpecCase{"name missing", "type: duckdb\npath: p\n", "missing field `name` at line 1 column 1"},
        SpecCase{"required field missing", "type: bigquery\nname: n\nproject: p\n",
                 "missing field `dataset` at line 1 column 1"},
        SpecCase{"unknown type", "type: postgres\nname: n\n",
                 "unknown variant `postgres`, expected one of `dbt`, `bigquery`, `duckdb`, `snowflake` at line 1 "
                 "column 7"},
        SpecCase{"timeout not a duration", "type: bigquery\nname: n\nproject: p\ndataset: d\ntimeout: '30'\n",
                 "time unit needed, for example 30sec or 30ms at line 5 column 10"}));

}  // namespace
}  // namespace vesk::runtime::kind
