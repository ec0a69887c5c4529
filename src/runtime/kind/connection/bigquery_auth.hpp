// The OAuth access token of a BigQuery request. Each operation of a BigQuery
// connection asks for a fresh one right before its own request: the
// credential source is read again every time and nothing is cached, so a
// changed credentials file takes effect at the next operation.
//
//   BigQueryCredentialSource source{.keyfile = "sa.json", .identity_env = std::nullopt};
//   VESK_TRY(auto token, bigquery_access_token(source));   // on the blocking pool
//
// Errors: Auth for credentials that cannot be read or used ("cannot read
// keyfile: ...", "cannot parse ADC file: ...", "invalid private key: ..."),
// Http for the token exchange ("http status: 401", "json: ..."). No error
// text holds a key, an assertion, a token or a client secret.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/kind/connection/error.hpp"
#include "runtime/subprocess.hpp"

namespace vesk::runtime::kind::connection {

inline constexpr std::string_view kBigQueryScope = "https://www.googleapis.com/auth/bigquery";

// Where a BigQuery connection's token comes from: its key file (method "service-account") and
// the identity environment it may carry in memory.
struct BigQueryCredentialSource {
  std::optional<std::string> keyfile;
  std::optional<subprocess::EnvMap> identity_env;
};

// The token for one operation: identity GOOGLE_APPLICATION_CREDENTIALS, else the key file, else the
// default ADC file; no fall-back, nothing cached. Blocking: call it on the blocking pool.
ConnResult<std::string> bigquery_access_token(const BigQueryCredentialSource& source);

// A token from an application-default-credentials file: a service-account key
// ("service_account") or a user's refresh token ("authorized_user"; exchanged
// at the file's `token_uri`, else at Google's token endpoint).
ConnResult<std::string> token_from_adc_path(const std::filesystem::path& path);

// A token for a service account: a signed assertion exchanged at `token_uri`.
ConnResult<std::string> service_account_token(std::string_view client_email, std::string_view private_key,
                                              std::string_view token_uri);

// The identity value's template: "${NAME}" from the process environment, "$" otherwise literal.
ConnResult<std::string> expand_identity_template(std::string_view value);

// The default credentials file: $HOME (or "." without a home) joined with
// ".config/gcloud/application_default_credentials.json".
std::filesystem::path default_adc_path();

}  // namespace vesk::runtime::kind::connection
