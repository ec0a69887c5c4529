// Google Cloud Storage through its JSON API, one blocking HTTP request per
// step. The object's generation is its version: creation uploads with
// ifGenerationMatch=0, replacement and conditional deletion with the
// generation a get or head returned.
//
// The object name travels as ONE path segment, every byte outside
// A-Z a-z 0-9 - . _ ~ percent-encoded ("/" as %2F), or as the query value
// `name=` of an upload. Reads (metadata, media, listing pages) are tried up to
// three times on 429, 5xx and transport failures; uploads and deletions once.
// Only a 2xx status is success: a redirect (3xx) is never followed and is an
// error of the operation, as is any status it does not name.
//
//   GcsClient client("my-bucket", GcsSettings{.base_url = gcs_base_url(emulator_host),
//                                             .token = token_provider});
//   VESK_TRY(auto object, client.get("locks/orders.lock"), ...);
//
// Error texts: "gcs GET /storage/v1/b/{bucket}/o/{object}: http status 404 notFound",
// or the transport's text after the same "gcs {METHOD} {path}: "; never a token.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/storage/object_store/client.hpp"
#include "support/result.hpp"

namespace vesk::runtime::storage::object_store {

inline constexpr std::string_view kGcsDefaultBaseUrl = "https://storage.googleapis.com";

// Gives the OAuth access token to send as "Authorization: Bearer {token}", or
// the text of why there is none (which must hold no secret). Called before
// every request, so a provider may cache and refresh as it likes.
using GcsTokenProvider = std::function<TextResult<std::string>()>;

struct GcsSettings {
  std::string base_url = std::string(kGcsDefaultBaseUrl);  // scheme://host[:port], no final "/"
  GcsTokenProvider token{};  // empty: anonymous requests (an emulator)
  int read_attempts = 3;
  std::chrono::milliseconds retry_backoff = std::chrono::milliseconds(100);  // doubled after each failure
  RequestTimeouts timeouts{};
};

// The base URL for an emulator host as STORAGE_EMULATOR_HOST gives it
// ("localhost:9023", "http://localhost:9023/"), or the service's own when
// there is none (nullopt or empty).
std::string gcs_base_url(std::optional<std::string_view> emulator_host);

class GcsClient final : public ObjectStoreClient {
 public:
  GcsClient(std::string bucket, GcsSettings settings);

  const std::string& bucket() const { return bucket_; }
  const GcsSettings& settings() const { return settings_; }

  ObjectStoreResult<void> put(std::string_view path, std::string_view body) const override;
  ObjectStoreResult<void> upload(std::string_view path, std::string_view body) const override;
  ObjectStoreResult<void> create(std::string_view path, std::string_view body) const override;
  ObjectStoreResult<void> replace(std::string_view path, std::string_view body,
                                  const ObjectVersion& version) const override;
  ObjectStoreResult<StoredObject> get(std::string_view path) const override;
  ObjectStoreResult<ObjectVersion> head(std::string_view path) const override;
  ObjectStoreResult<void> remove(std::string_view path, const ObjectVersion& version) const override;
  ObjectStoreResult<void> remove(std::string_view path) const override;
  ObjectStoreResult<std::vector<std::string>> list(std::string_view prefix) const override;
  ObjectStoreResult<void> check_bucket(std::string_view prefix) const override;

 private:
  // After a 412 of a conditional step: NotFound when the object is gone,
  // PreconditionFailed (with the step's own text) when it is at another generation.
  ObjectStoreError precondition_failure(std::string_view path, ObjectStoreError failed) const;

  std::string bucket_;
  GcsSettings settings_;
};

// The OAuth scope of the client's tokens.
inline constexpr std::string_view kGcsScope = "https://www.googleapis.com/auth/devstorage.read_write";

// Credentials as this process's environment gives them, the first found of:
//   1. the file GOOGLE_APPLICATION_CREDENTIALS names (a service-account key or
//      a user's credentials; unreadable or unparsable: a failure);
//   2. the application default credentials file, $HOME (or ".") joined with
//      ".config/gcloud/application_default_credentials.json" (absent: next;
//      unreadable or unparsable: a failure);
//   3. the metadata server at GCE_METADATA_HOST, when it gives a token now.
// A user's credentials are exchanged at the file's `token_uri`, else at
// Google's endpoint; a service account's at its key's `token_uri`. Tokens are
// kept in the process's token cache until 5 minutes before they expire.
struct GcsCredentials {
  GcsTokenProvider token;  // empty: none found
  std::string source;      // where the token comes from; without one, why none was found
};
ObjectStoreResult<GcsCredentials> gcs_credentials_from_env();

std::filesystem::path gcs_default_credentials_path();

// The client for `bucket` as this process's environment configures it: the
// service (or the emulator at STORAGE_EMULATOR_HOST) with the credentials
// above; anonymous requests only to an emulator when none are found, else
// "no Google Cloud Storage credentials found: {why}; set ...".
ObjectStoreResult<std::shared_ptr<const GcsClient>> gcs_client_from_env(std::string bucket);

}  // namespace vesk::runtime::storage::object_store
