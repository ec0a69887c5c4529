/*
 * Resolves the OAuth access token for a BigQuery operation by picking one credential source and
 * exchanging it through google_token. bigquery_access_token chooses, in order, the identity
 * environment's GOOGLE_APPLICATION_CREDENTIALS (expanded by expand_identity_template), then the
 * key file, then the default ADC file. An ADC file is read as either a service-account key or an
 * authorized user. Read and parse failures become prefixed Auth errors, while token-exchange
 * errors keep their Auth or Http kind.
 */
#include "runtime/kind/connection/bigquery_auth.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <variant>

#include "runtime/config.hpp"
#include "support/fs.hpp"
#include "support/google_token.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::kind::connection {
namespace {

// Looked up in the identity environment, not in the process environment.
constexpr std::string_view kCredentialsVariable = "GOOGLE_APPLICATION_CREDENTIALS";

ConnectionError from_token_error(const google_token::TokenError& error) {
  // Keeps the exchange's own split: Auth stays Auth, and every other kind becomes Http.
  return error.kind == google_token::TokenError::Kind::Auth ? ConnectionError::auth(error.text)
                                                            : ConnectionError::http(error.text);
}

auto auth_with(std::string_view prefix) {
  // Mapper for file read and parse failures: the prefix followed by the error's display text,
  // always as Auth.
  return [prefix](const auto& error) { return ConnectionError::auth(fmt::format("{}{}", prefix, error.display())); };
}

// A process variable's value; unset, or not valid text, is nullopt.
std::optional<std::string> process_variable(std::string_view name) {
  // A name with an embedded NUL cannot reach getenv intact, so it counts as unset.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 counts as unset.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

ConnResult<std::string> token_from_keyfile(const std::string& keyfile) {
  VESK_TRY(const auto text, fs::read_credential_file(keyfile), auth_with("cannot read keyfile: "));
  VESK_TRY(const auto key, google_token::read_service_account_key(text), auth_with("cannot parse keyfile: "));
  return service_account_token(key.client_email, key.private_key, key.token_uri);
}

}  // namespace

ConnResult<std::string> expand_identity_template(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    // Only "${" starts a reference; a lone "$", or one at the end, is copied as is, so "a$b" stays
    // "a$b".
    if (value[i] != '$' || i + 1 == value.size() || value[i + 1] != '{') {
      out.push_back(value[i++]);
      continue;
    }
    // The name runs to the first "}": "${HOME}/k.json" with HOME=/h gives "/h/k.json". There is no
    // escaping and no nesting.
    const std::size_t close = value.find('}', i + 2);
    if (close == std::string_view::npos)
      return std::unexpected(
          ConnectionError::auth(fmt::format("unterminated '${{' in identity env template: {}", value)));
    const std::string_view name = value.substr(i + 2, close - i - 2);
    const auto resolved = process_variable(name);
    if (!resolved)
      return std::unexpected(
          ConnectionError::auth(fmt::format("environment variable '{}' referenced by identity is not set", name)));
    out += *resolved;
    i = close + 1;
  }
  return out;
}

std::filesystem::path default_adc_path() {
  return home_dir().value_or(".") / ".config/gcloud/application_default_credentials.json";
}

ConnResult<std::string> service_account_token(std::string_view client_email, std::string_view private_key,
                                              std::string_view token_uri) {
  const google_token::ServiceAccountKey key{std::string(client_email), std::string(private_key),
                                            std::string(token_uri)};
  VESK_TRY(auto token, google_token::service_account_grant(key, kBigQueryScope), from_token_error);
  return std::move(token.access_token);
}

ConnResult<std::string> token_from_adc_path(const std::filesystem::path& path) {
  VESK_TRY(const auto text, fs::read_credential_file(path), auth_with("cannot read ADC file: "));
  VESK_TRY(const auto file, google_token::read_credentials_file(text), auth_with("cannot parse ADC file: "));
  // A service-account ADC file is signed and exchanged the same way as a key file.
  if (const auto* key = std::get_if<google_token::ServiceAccountKey>(&file))
    return service_account_token(key->client_email, key->private_key, key->token_uri);
  const auto& user = std::get<google_token::AuthorizedUser>(file);
  VESK_TRY(auto token,
           google_token::refresh_token_grant(user, user.token_uri.value_or(std::string(google_token::kDefaultTokenUri))),
           from_token_error);
  return std::move(token.access_token);
}

ConnResult<std::string> bigquery_access_token(const BigQueryCredentialSource& source) {
  // An empty identity environment is treated like none.
  if (source.identity_env && !source.identity_env->empty()) {
    const auto found = source.identity_env->find(std::string(kCredentialsVariable));
    if (found != source.identity_env->end()) {
      // Once the identity names a credentials file, its failure is returned as is; the key file
      // and default ADC are not tried.
      VESK_TRY(const auto path, expand_identity_template(found->second));
      return token_from_adc_path(path);
    }
  }
  if (source.keyfile) return token_from_keyfile(*source.keyfile);
  return token_from_adc_path(default_adc_path());
}

}  // namespace vesk::runtime::kind::connection
