// Opening a live connection from a compiled one. Synchronous: no network or
// warehouse access, no process; the only file read is the dbt profiles file on
// the dbt path (key files and credentials are read when a statement runs).
//
// Time-outs: a DuckDB connection has none. A directly declared Snowflake or
// BigQuery connection has its own `timeout`, else the default timeout given
// here. A connection reached through dbt profiles has only the profile's own
// (Snowflake `query_timeout`, BigQuery `job_execution_timeout_seconds`) or
// none: the default timeout is not applied on that path.
//
// `connect` is `plan_connection` (decides what to build, with every setting
// and time-out worked out) followed by `open_connection` (builds it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/duration.hpp"
#include "runtime/kind/connection.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/kind/connection/dbt.hpp"
#include "runtime/kind/connection/snowflake.hpp"
#include "runtime/subprocess.hpp"

namespace vesk::runtime::kind::connection {

struct DuckDbPlan {
  std::string path;  // as written: no "~" expansion, no check that it exists
  friend bool operator==(const DuckDbPlan&, const DuckDbPlan&) = default;
};

// The settings of a Snowflake connection, from a Connection or a dbt output.
using SnowflakePlan = SnowflakeConfig;

// A directly declared BigQuery connection; its `location` is not passed on.
struct BigQueryPlan {
  std::string project;
  std::string dataset;
  std::optional<std::string> execution_project;
  std::optional<std::string> method;
  std::optional<std::string> keyfile;
  Duration timeout;  // always present: its own, else the default
  std::optional<subprocess::EnvMap> identity_env;
  friend bool operator==(const BigQueryPlan&, const BigQueryPlan&) = default;
};

// A dbt output of type "bigquery", read by the BigQuery settings reader
// (no identity environment, no default timeout).
struct DbtBigQueryPlan {
  AdapterConfig output;
};

using ConnectPlan = std::variant<DuckDbPlan, SnowflakePlan, BigQueryPlan, DbtBigQueryPlan>;

// The default timeout as a Duration whose text is the formatter's (3600
// seconds: "1h").
Duration default_timeout_duration(DurationValue default_timeout);

// What `connect` builds for `resolved`. On the dbt path the profiles file
// (`profiles.yml` in `profilesDir`, else the user's) is read and resolved;
// its errors become `Auth` with their text. The output's `type` is compared
// exactly: "duckdb" needs a text `path`; "snowflake" the texts `account`,
// `user`, `database`, `schema`, `warehouse`, then `role` (only a text counts),
// then `private_key_path`, then `query_timeout` (only a non-negative whole
// number counts); any other type is `UnsupportedAdapter` with the type.
ConnResult<ConnectPlan> plan_connection(const ResolvedConnection& resolved, DurationValue default_timeout);

// Builds the connection of a plan.
ConnResult<std::unique_ptr<Connection>> open_connection(ConnectPlan plan);

// ResolvedConnection::connect: the owned live connection.
ConnResult<std::unique_ptr<Connection>> connect(const ResolvedConnection& resolved, DurationValue default_timeout);

}  // namespace vesk::runtime::kind::connection
