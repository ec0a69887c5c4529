/*
 * Checks Connection specs and turns them into resolved connections. ConnectionSpec::validate uses
 * std::visit to pick a validate_spec overload, which rejects empty required texts in declaration
 * order and empty optional texts when present. ResolvedConnection::from_spec visits the spec and
 * calls the matching resolve overload to copy its fields under the given name. It then attaches
 * the caller's identity env. type_name_of maps either variant's index to the shared `type` text.
 */
#include "runtime/kind/connection.hpp"

#include "support/result.hpp"

namespace vesk::runtime::kind {
namespace {

constexpr std::string_view kKind = "Connection";

// An absent option passes; only a present but zero-length text fails.
KindResult<void> reject_empty_optional(std::string_view field, const std::optional<std::string>& value) {
  if (!value) return {};
  return reject_empty(field, *value);
}

KindResult<void> validate_spec(const DbtConnectionSpec& spec) { return reject_empty("profile", spec.profile); }

KindResult<void> validate_spec(const BigQueryConnectionSpec& spec) {
  VESK_CHECK(reject_empty("project", spec.project));
  VESK_CHECK(reject_empty("dataset", spec.dataset));
  return reject_empty_optional("executionProject", spec.execution_project);
}

KindResult<void> validate_spec(const DuckDbConnectionSpec& spec) { return reject_empty("path", spec.path); }

KindResult<void> validate_spec(const SnowflakeConnectionSpec& spec) {
  VESK_CHECK(reject_empty("account", spec.account));
  VESK_CHECK(reject_empty("user", spec.user));
  VESK_CHECK(reject_empty("database", spec.database));
  VESK_CHECK(reject_empty("schema", spec.schema));
  VESK_CHECK(reject_empty("warehouse", spec.warehouse));
  VESK_CHECK(reject_empty_optional("role", spec.role));
  // privateKeyPath is declared after the optional role, so it is checked last.
  return reject_empty("privateKeyPath", spec.private_key_path);
}

ResolvedDbt resolve(std::string name, const DbtConnectionSpec& spec) {
  std::optional<std::string> credentials;
  // With `dbtCloud: {}` the default path is used; with no dbtCloud the resolved file stays absent.
  if (spec.dbt_cloud)
    credentials = spec.dbt_cloud->credentials_file.value_or(std::string(kDefaultDbtCloudCredentialsFile));
  // identity_env starts empty in every resolve; from_spec fills it afterwards.
  return ResolvedDbt{.name = std::move(name),
                     .profile = spec.profile,
                     .target = spec.target,
                     .profiles_dir = spec.profiles_dir,
                     .dbt_cloud_credentials_file = std::move(credentials),
                     .identity_env = std::nullopt};
}

ResolvedBigQuery resolve(std::string name, const BigQueryConnectionSpec& spec) {
  return ResolvedBigQuery{.name = std::move(name),
                          .project = spec.project,
                          .dataset = spec.dataset,
                          .execution_project = spec.execution_project,
                          .method = spec.method,
                          .keyfile = spec.keyfile,
                          .timeout = spec.timeout,
                          .location = spec.location,
                          .identity_env = std::nullopt};
}

ResolvedDuckDb resolve(std::string name, const DuckDbConnectionSpec& spec) {
  return ResolvedDuckDb{.name = std::move(name), .path = spec.path, .identity_env = std::nullopt};
}

ResolvedSnowflake resolve(std::string name, const SnowflakeConnectionSpec& spec) {
  return ResolvedSnowflake{.name = std::move(name),
                           .account = spec.account,
                           .user = spec.user,
                           .database = spec.database,
                           .schema = spec.schema,
                           .warehouse = spec.warehouse,
                           .role = spec.role,
                           .private_key_path = spec.private_key_path,
                           .timeout = spec.timeout,
                           .identity_env = std::nullopt};
}

template <class V>
std::string_view type_name_of(const V& value) {
  // ConnectionSpec and ResolvedConnection list their alternatives in this same order, so one table
  // serves both.
  static constexpr std::string_view kTypes[] = {"dbt", "bigquery", "duckdb", "snowflake"};
  return kTypes[value.index()];
}

}  // namespace

KindResult<void> reject_empty(std::string_view field, std::string_view value) {
  if (!value.empty()) return {};
  // Only a zero-length value fails; a text of blanks passes.
  return std::unexpected(KindParseError::validation(std::string(kKind), std::string(field) + " must not be empty"));
}

std::string_view ConnectionSpec::type_name() const { return type_name_of(*this); }

const std::optional<std::string>& ConnectionSpec::identity() const {
  return std::visit([](const auto& spec) -> const std::optional<std::string>& { return spec.identity; },
                    static_cast<const variant&>(*this));
}

KindResult<void> ConnectionSpec::validate() const {
  return std::visit([](const auto& spec) { return validate_spec(spec); }, static_cast<const variant&>(*this));
}

ResolvedConnection ResolvedConnection::from_spec(std::string name, const ConnectionSpec& spec,
                                                 std::optional<subprocess::EnvMap> identity_env) {
  return std::visit(
      [&](const auto& variant_spec) {
        // Overload resolution on the alternative's type picks its resolve, whose return type
        // selects the matching ResolvedConnection alternative.
        auto resolved = resolve(std::move(name), variant_spec);
        // This replaces the nullopt that resolve set, so every variant carries the caller's env.
        resolved.identity_env = std::move(identity_env);
        return ResolvedConnection(std::move(resolved));
      },
      static_cast<const ConnectionSpec::variant&>(spec));
}

std::string_view ResolvedConnection::type_name() const { return type_name_of(*this); }

// The returned reference points into this connection and lives only as long as it does.
const std::string& ResolvedConnection::name() const {
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, static_cast<const variant&>(*this));
}

const std::optional<subprocess::EnvMap>& ResolvedConnection::identity_env() const {
  return std::visit([](const auto& c) -> const std::optional<subprocess::EnvMap>& { return c.identity_env; },
                    static_cast<const variant&>(*this));
}

}  // namespace vesk::runtime::kind
