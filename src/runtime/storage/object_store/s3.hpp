// The object-store client for Amazon S3 (and stores that speak its API):
// SigV4-signed requests over the blocking HTTP client.
//
// Addressing: with an endpoint (AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL) a
// request goes to "{endpoint}/{bucket}/{key}" (path-style); without one, to
// "https://{bucket}.s3.{region}.amazonaws.com/{key}" (virtual-hosted).
//
// Create-only puts carry "If-None-Match: *", replacements and conditional
// deletes "If-Match: {etag}"; the ETag is the object's version. Reads (get,
// head, list) are tried up to three times on a throttle, a 5xx status or a
// transport failure; writes are tried once, since a write whose reply was lost
// may well have happened. S3 answers a delete of a missing key as any other,
// so the unconditional delete looks (HEAD) first to report NotFound.
//
// Only a 2xx status is success: a redirect (301 PermanentRedirect for a
// bucket in another region, 307 TemporaryRedirect) is never followed and is
// an error of the operation, as is any status it does not name.
//
// Error texts: "s3 {METHOD} {path}: http status {code} {Code}" with S3's own
// error code when its reply names one, or the HTTP client's transport text.
// None holds a key, a token or a signature.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/storage/object_store/client.hpp"
#include "runtime/storage/object_store/sigv4.hpp"
#include "support/http.hpp"

namespace vesk::runtime::storage::object_store {

struct S3Settings {
  S3Credentials credentials;
  // "http://127.0.0.1:9000": path-style requests to this endpoint; nullopt:
  // AWS itself, virtual-hosted.
  std::optional<std::string> endpoint{};
  // Keys asked for per listing page; nullopt: the store's own default (1,000).
  std::optional<std::size_t> list_page_size{};
  int read_attempts = 3;
  std::chrono::milliseconds retry_backoff = std::chrono::milliseconds(200);  // times the attempt number
  RequestTimeouts timeouts{};
};

// A variable of the environment, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The settings the AWS environment variables give: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_ENDPOINT_URL_S3 and
// AWS_ENDPOINT_URL. Empty values count as unset. Without a key pair in the
// environment, the credentials come from the profile AWS_PROFILE ("default")
// of the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// $HOME/.aws/credentials), when it has both keys.
ObjectStoreResult<S3Settings> s3_settings_from_env(const EnvLookup& lookup);

class S3Client final : public ObjectStoreClient {
 public:
  S3Client(std::string bucket, std::string region, S3Settings settings);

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

  // Creates the bucket itself (a PUT on the bucket), for set-ups and tools.
  ObjectStoreResult<void> create_bucket() const;

  const std::string& bucket() const { return bucket_; }

 private:
  struct Call;
  ObjectStoreResult<http::Response> send(const Call& call) const;
  ObjectStoreResult<http::Response> send_once(const Call& call) const;
  std::string request_path(std::string_view key_path) const;

  std::string bucket_;
  std::string region_;
  S3Settings settings_;
  std::string origin_;  // "https://host:port", without a final "/"
  std::string host_;    // the Host header
  std::string base_path_;  // the endpoint's own path ("" or "/base"), then the bucket when path-style
};

// The client for `bucket` in `region`, its settings from this process's environment.
ObjectStoreResult<S3Client> s3_client_from_env(std::string bucket, std::string region);

}  // namespace vesk::runtime::storage::object_store
