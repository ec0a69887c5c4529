// Connection specs: how a Connection resource says to reach one warehouse
// (`ConnectionSpec`, read from manifests and validated), and the
// self-contained form compilation hands on and writes into compiled assets
// (`ResolvedConnection`). The live connections built from the latter live in
// connection/.
//
// Both are tagged by `type`: "dbt", "bigquery", "duckdb", "snowflake", in
// this order of variants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/duration.hpp"
#include "runtime/duration_codec.hpp"  // durations inside these records
#include "runtime/kind/error.hpp"
#include "runtime/subprocess.hpp"
#include "support/record_table.hpp"

namespace vesk::runtime::kind {

// ---- As declared in a manifest ------------------------------------------------

// `dbtCloud`: present (even empty) means the connection has dbt Cloud credentials.
struct DbtCloudSpec {
  std::optional<std::string> credentials_file;
  friend bool operator==(const DbtCloudSpec&, const DbtCloudSpec&) = default;
};

struct DbtConnectionSpec {
  std::string profile;
  std::optional<std::string> target;        // absent: the profile's default target
  std::optional<std::string> profiles_dir;  // absent: the user's dbt directory
  std::optional<DbtCloudSpec> dbt_cloud;
  std::optional<std::string> identity;
  friend bool operator==(const DbtConnectionSpec&, const DbtConnectionSpec&) = default;
};

struct BigQueryConnectionSpec {
  std::string project;
  std::string dataset;
  std::optional<std::string> execution_project;  // absent: `project`
  std::optional<std::string> method;             // any text here; judged at connect time
  std::optional<std::string> keyfile;
  std::optional<Duration> timeout;               // absent: the default timeout at connect time
  std::optional<std::string> location;
  std::optional<std::string> identity;
  friend bool operator==(const BigQueryConnectionSpec&, const BigQueryConnectionSpec&) = default;
};

struct DuckDbConnectionSpec {
  std::string path;
  std::optional<std::string> identity;  // carried along, used by no connection
  friend bool operator==(const DuckDbConnectionSpec&, const DuckDbConnectionSpec&) = default;
};

struct SnowflakeConnectionSpec {
  std::string account;
  std::string user;
  std::string database;
  std::string schema;
  std::string warehouse;
  std::optional<std::string> role;
  std::string private_key_path;
  std::optional<Duration> timeout;
  std::optional<std::string> identity;  // carried along, used by no connection
  friend bool operator==(const SnowflakeConnectionSpec&, const SnowflakeConnectionSpec&) = default;
};

// The `spec` of a Connection document.
struct ConnectionSpec
    : std::variant<DbtConnectionSpec, BigQueryConnectionSpec, DuckDbConnectionSpec, SnowflakeConnectionSpec> {
  using variant::variant;
  using Dbt = DbtConnectionSpec;
  using BigQuery = BigQueryConnectionSpec;
  using DuckDb = DuckDbConnectionSpec;
  using Snowflake = SnowflakeConnectionSpec;

  // The `type` text: "dbt", "bigquery", "duckdb" or "snowflake".
  std::string_view type_name() const;
  // The Identity the spec names, whatever the variant.
  const std::optional<std::string>& identity() const;

  // The required texts, and the optional `executionProject` and `role` when
  // given, must not be empty ("{} must not be empty", checked in declaration
  // order); a text of blanks passes. A `Validation` of kind "Connection".
  KindResult<void> validate() const;
};

// "{field} must not be empty" as a Connection `Validation` when `value` is empty.
KindResult<void> reject_empty(std::string_view field, std::string_view value);

// ---- As compiled --------------------------------------------------------------

// Where dbt Cloud credentials are looked for when `dbtCloud` names no file;
// kept as written (the tilde is not expanded here).
inline constexpr std::string_view kDefaultDbtCloudCredentialsFile = "~/.dbt/dbt_cloud.yml";

// Every variant carries the Connection's name first and, in memory only, a
// copy of the `env` of the Identity its spec named: never written, never
// read, so a connection read back from a compiled asset has none.
struct ResolvedDbt {
  std::string name;
  std::string profile;
  std::optional<std::string> target;
  std::optional<std::string> profiles_dir;
  std::optional<std::string> dbt_cloud_credentials_file;
  std::optional<subprocess::EnvMap> identity_env;
  friend bool operator==(const ResolvedDbt&, const ResolvedDbt&) = default;
};

struct ResolvedBigQuery {
  std::string name;
  std::string project;
  std::string dataset;
  std::optional<std::string> execution_project;
  std::optional<std::string> method;
  std::optional<std::string> keyfile;
  std::optional<Duration> timeout;
  std::optional<std::string> location;
  std::optional<subprocess::EnvMap> identity_env;
  friend bool operator==(const ResolvedBigQuery&, const ResolvedBigQuery&) = default;
};

struct ResolvedDuckDb {
  std::string name;
  std::string path;
  std::optional<subprocess::EnvMap> identity_env;
  friend bool operator==(const ResolvedDuckDb&, const ResolvedDuckDb&) = default;
};

struct ResolvedSnowflake {
  std::string name;
  std::string account;
  std::string user;
  std::string database;
  std::string schema;
  std::string warehouse;
  std::optional<std::string> role;
  std::string private_key_path;
  std::optional<Duration> timeout;
  std::optional<subprocess::EnvMap> identity_env;
  friend bool operator==(const ResolvedSnowflake&, const ResolvedSnowflake&) = default;
};

// A connection as compiled assets hold it. Written (emit_yaml, to_yaml_text)
// as one mapping: `type`, `name`, then the variant's fields in declared
// order; absent optional texts and an absent BigQuery `timeout` as null, an
// absent Snowflake `timeout` left out; a `timeout` as the text it was read
// from. Read back (read_record) by the same table; other keys are ignored.
struct ResolvedConnection : std::variant<ResolvedDbt, ResolvedBigQuery, ResolvedDuckDb, ResolvedSnowflake> {
  using variant::variant;
  using Dbt = ResolvedDbt;
  using BigQuery = ResolvedBigQuery;
  using DuckDb = ResolvedDuckDb;
  using Snowflake = ResolvedSnowflake;

  // The spec's settings under the Connection's `name`: every field both
  // records have copied unchanged; for dbt, `dbtCloudCredentialsFile` is the
  // `dbtCloud` `credentialsFile`, else kDefaultDbtCloudCredentialsFile when
  // `dbtCloud` is there, else absent. `identity_env` is the `env` of the
  // Identity the spec names, when the caller found one.
  static ResolvedConnection from_spec(std::string name, const ConnectionSpec& spec,
                                      std::optional<subprocess::EnvMap> identity_env);

  std::string_view type_name() const;
  const std::string& name() const;
  const std::optional<subprocess::EnvMap>& identity_env() const;
};

}  // namespace vesk::runtime::kind

// ---- Field tables -------------------------------------------------------------

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::DbtCloudSpec>() {
  using T = vesk::runtime::kind::DbtCloudSpec;
  return fields("struct DbtCloudSpec", optional("credentialsFile", &T::credentials_file));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::DbtConnectionSpec>() {
  using T = vesk::runtime::kind::DbtConnectionSpec;
  return fields("struct variant ConnectionSpec::Dbt", required("profile", &T::profile), optional("target", &T::target),
                optional("profilesDir", &T::profiles_dir), optional("dbtCloud", &T::dbt_cloud),
                optional("identity", &T::identity));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::BigQueryConnectionSpec>() {
  using T = vesk::runtime::kind::BigQueryConnectionSpec;
  return fields("struct variant ConnectionSpec::BigQuery", required("project", &T::project),
                required("dataset", &T::dataset), optional("executionProject", &T::execution_project),
                optional("method", &T::method), optional("keyfile", &T::keyfile), optional("timeout", &T::timeout),
                optional("location", &T::location), optional("identity", &T::identity));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::DuckDbConnectionSpec>() {
  using T = vesk::runtime::kind::DuckDbConnectionSpec;
  return fields("struct variant ConnectionSpec::DuckDb", required("path", &T::path),
                optional("identity", &T::identity));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::SnowflakeConnectionSpec>() {
  using T = vesk::runtime::kind::SnowflakeConnectionSpec;
  return fields("struct variant ConnectionSpec::Snowflake", required("account", &T::account),
                required("user", &T::user), required("database", &T::database), required("schema", &T::schema),
                required("warehouse", &T::warehouse), optional("role", &T::role),
                required("privateKeyPath", &T::private_key_path), optional("timeout", &T::timeout),
                optional("identity", &T::identity));
}

template <>
constexpr auto vesk::record_variants<vesk::runtime::kind::ConnectionSpec>() {
  using namespace vesk::runtime::kind;
  return tagged("internally tagged enum ConnectionSpec", "type", alternative<DbtConnectionSpec>("dbt"),
                alternative<BigQueryConnectionSpec>("bigquery"), alternative<DuckDbConnectionSpec>("duckdb"),
                alternative<SnowflakeConnectionSpec>("snowflake"));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::ResolvedDbt>() {
  using T = vesk::runtime::kind::ResolvedDbt;
  return fields("struct variant ResolvedConnection::Dbt", required("name", &T::name), required("profile", &T::profile),
                optional("target", &T::target).write_null_when_absent(),
                optional("profilesDir", &T::profiles_dir).write_null_when_absent(),
                optional("dbtCloudCredentialsFile", &T::dbt_cloud_credentials_file).write_null_when_absent());
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::ResolvedBigQuery>() {
  using T = vesk::runtime::kind::ResolvedBigQuery;
  return fields("struct variant ResolvedConnection::BigQuery", required("name", &T::name),
                required("project", &T::project), required("dataset", &T::dataset),
                optional("executionProject", &T::execution_project).write_null_when_absent(),
                optional("method", &T::method).write_null_when_absent(),
                optional("keyfile", &T::keyfile).write_null_when_absent(),
                optional("timeout", &T::timeout).write_null_when_absent(),
                optional("location", &T::location).write_null_when_absent());
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::ResolvedDuckDb>() {
  using T = vesk::runtime::kind::ResolvedDuckDb;
  return fields("struct variant ResolvedConnection::DuckDb", required("name", &T::name), required("path", &T::path));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::ResolvedSnowflake>() {
  using T = vesk::runtime::kind::ResolvedSnowflake;
  return fields("struct variant ResolvedConnection::Snowflake", required("name", &T::name),
                required("account", &T::account), required("user", &T::user), required("database", &T::database),
                required("schema", &T::schema), required("warehouse", &T::warehouse),
                optional("role", &T::role).write_null_when_absent(),
                required("privateKeyPath", &T::private_key_path), optional("timeout", &T::timeout));
}

template <>
constexpr auto vesk::record_variants<vesk::runtime::kind::ResolvedConnection>() {
  using namespace vesk::runtime::kind;
  return tagged("internally tagged enum ResolvedConnection", "type", alternative<ResolvedDbt>("dbt"),
                alternative<ResolvedBigQuery>("bigquery"), alternative<ResolvedDuckDb>("duckdb"),
                alternative<ResolvedSnowflake>("snowflake"));
}
