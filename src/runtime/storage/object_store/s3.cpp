#include "runtime/storage/object_store/s3.hpp"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "runtime/storage/object_store/s3_xml.hpp"
#include "support/fs.hpp"
#include "support/time.hpp"

namespace vesk::runtime::storage::object_store {

namespace {

using Kind = ObjectStoreError::Kind;

ObjectStoreError other(std::string text) { return ObjectStoreError{.kind = Kind::Other, .text = std::move(text)}; }

// The status of the last reply; kTransportFailure when none came, 0 when nothing was sent.
constexpr long kTransportFailure = -1;

bool retryable(long status) {
  return status == kTransportFailure || status == 429 || (status >= 500 && status <= 599);
}

std::string_view trim_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

using ProfileKeys = std::map<std::string, std::string, std::less<>>;

// The keys of one profile of a shared credentials file ("[name]" sections of
// "key = value" lines); empty when the file or the profile is missing. The
// file is read as every credential file is (fs::read_credential_file): one
// that cannot be read is an error naming it.
ObjectStoreResult<ProfileKeys> credentials_profile(const std::string& file, std::string_view profile) {
  ProfileKeys keys;
  auto content = fs::read_credential_file(file);
  if (!content && (content.error().code == ENOENT || content.error().code == ENOTDIR)) return keys;
  if (!content)
    return std::unexpected(
        other(fmt::format("cannot read AWS shared credentials file {}: {}", file, content.error().display())));
  std::istringstream in(std::move(*content));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const std::string_view text = trim(line);
    if (text.empty() || text.starts_with('#') || text.starts_with(';')) continue;
    if (text.starts_with('[') && text.ends_with(']')) {
      inside = trim(text.substr(1, text.size() - 2)) == profile;
      continue;
    }
    const auto equals = text.find('=');
    if (!inside || equals == std::string_view::npos) continue;
    const std::string_view value = trim(text.substr(equals + 1));
    if (!value.empty()) keys.insert_or_assign(std::string(trim(text.substr(0, equals))), std::string(value));
  }
  return keys;
}

}  // namespace

// One request to the store: `key_path` is the object's path ("" for the bucket itself).
struct S3Client::Call {
  http::Method method = http::Method::Get;
  std::string_view key_path;
  std::optional<std::string_view> shown{};  // what error texts name, when not the key path
  QueryList query{};
  HeaderList headers{};
  std::string_view body{};
  bool retried = false;  // a read: tried again on a throttle, a 5xx or a transport failure
  bool unbounded = false;  // a file upload: no total time-out, only the stall rule
  mutable long last_status = 0;  // see kTransportFailure
};

ObjectStoreResult<S3Settings> s3_settings_from_env(const EnvLookup& lookup) {
  const auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  auto key_id = get("AWS_ACCESS_KEY_ID");
  auto secret = get("AWS_SECRET_ACCESS_KEY");
  auto token = get("AWS_SESSION_TOKEN");
  if (!key_id || !secret) {
    // The shared credentials file's profile, as the AWS tools read it.
    std::optional<std::string> file = get("AWS_SHARED_CREDENTIALS_FILE");
    if (!file)
      if (auto home = get("HOME")) file = *home + "/.aws/credentials";
    if (file && file->find('\0') == std::string::npos) {
      VESK_TRY(auto keys, credentials_profile(*file, get("AWS_PROFILE").value_or("default")));
      const auto take = [&](std::string_view name) -> std::optional<std::string> {
        auto it = keys.find(name);
        if (it == keys.end()) return std::nullopt;
        return std::move(it->second);
      };
      key_id = take("aws_access_key_id");
      secret = take("aws_secret_access_key");
      token = take("aws_session_token");
    }
  }
  if (!key_id || !secret) return std::unexpected(other("no AWS credentials found (AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY)"));
  S3Settings settings{.credentials = {.access_key_id = std::move(*key_id),
                                      .secret_access_key = std::move(*secret),
                                      .session_token = std::move(token)}};
  for (std::string_view name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    auto endpoint = get(name);
    if (!endpoint) continue;
    if (endpoint->find('\0') != std::string::npos)
      return std::unexpected(other(fmt::format("{} contains a NUL byte", name)));
    if (!endpoint->starts_with("http://") && !endpoint->starts_with("https://"))
      return std::unexpected(other(fmt::format("{} is no http:// or https:// URL", name)));
    if (endpoint->find_first_of("?#@") != std::string::npos)
      return std::unexpected(other(fmt::format("{} must hold no query, fragment or user information", name)));
    settings.endpoint = std::string(trim_slashes(*endpoint));
    break;
  }
  return settings;
}

S3Client::S3Client(std::string bucket, std::string region, S3Settings settings)
    : bucket_(std::move(bucket)), region_(std::move(region)), settings_(std::move(settings)) {
  if (settings_.endpoint) {
    const std::string_view endpoint = *settings_.endpoint;
    const auto authority_start = endpoint.find("://") + 3;
    const auto path_start = std::min(endpoint.find('/', authority_start), endpoint.size());
    origin_ = std::string(endpoint.substr(0, path_start));
    host_ = std::string(endpoint.substr(authority_start, path_start - authority_start));
    base_path_ = std::string(trim_slashes(endpoint.substr(path_start))) + "/" + bucket_;
  } else {
    host_ = fmt::format("{}.s3.{}.amazonaws.com", bucket_, region_);
    origin_ = "https://" + host_;
  }
}

std::string S3Client::request_path(std::string_view key_path) const {
  if (key_path.empty()) return base_path_.empty() ? std::string("/") : base_path_;
  return fmt::format("{}/{}", base_path_, key_path);
}

ObjectStoreResult<http::Response> S3Client::send_once(const Call& call) const {
  call.last_status = 0;
  const std::string_view method = http::method_name(call.method);
  const std::string_view shown = call.shown.value_or(call.key_path);
  if (shown.find('\0') != std::string_view::npos)
    return std::unexpected(other(fmt::format("s3 {}: the object path contains a NUL byte", method)));
  auto signed_request = sign_s3_request(settings_.credentials, region_, method, host_, request_path(call.key_path),
                                        call.query, call.headers, call.body, now_utc());
  if (!signed_request)
    return std::unexpected(other(fmt::format("s3 {} {}: {}", method, shown, signed_request.error().display())));

  http::Request request{.method = call.method,
                        .url = origin_ + signed_request->canonical_uri,
                        .body = std::string(call.body),
                        .connect_timeout = settings_.timeouts.connect,
                        .total_timeout = call.unbounded ? std::nullopt
                                                        : std::optional<std::chrono::milliseconds>(settings_.timeouts.total),
                        .keep_error_body = true,
                        .path_as_is = true};
  if (!signed_request->canonical_query.empty()) request.url += "?" + signed_request->canonical_query;
  for (auto& [name, value] : signed_request->headers) {
    // The HTTP client writes the content type itself; it is signed all the same.
    if (name == "content-type") request.content_type = std::move(value);
    else request.headers.push_back(http::Header{std::move(name), std::move(value)});
  }

  auto reply = http::send(request);
  if (reply && reply->status >= 200 && reply->status <= 299) {
    call.last_status = reply->status;
    return std::move(*reply);
  }
  if (!reply && reply.error().kind != http::HttpError::Kind::Status) {
    const http::HttpError& error = reply.error();
    const bool transport = error.kind == http::HttpError::Kind::Transport;
    if (transport) call.last_status = kTransportFailure;
    ObjectStoreError out = other(error.text);
    out.reading_body = error.kind == http::HttpError::Kind::TooLarge || (transport && error.reading_body);
    return std::unexpected(std::move(out));
  }
  // A status that is no success: 4xx and 5xx, and a redirect (301
  // PermanentRedirect for a bucket in another region, 307 TemporaryRedirect),
  // which is never followed: nothing was done at this address.
  const long status = reply ? reply->status : reply.error().status;
  call.last_status = status;
  const std::string code = s3_error_code(reply ? reply->body : reply.error().body);
  ObjectStoreError out = other(code.empty() ? fmt::format("s3 {} {}: http status {}", method, shown, status)
                                            : fmt::format("s3 {} {}: http status {} {}", method, shown, status, code));
  // A missing bucket (NoSuchBucket) is no missing object; a HEAD reply names no code.
  if (status == 404 && (code.empty() || code == "NoSuchKey")) out.kind = Kind::NotFound;
  return std::unexpected(std::move(out));
}

ObjectStoreResult<http::Response> S3Client::send(const Call& call) const {
  const int attempts = call.retried ? std::max(settings_.read_attempts, 1) : 1;
  for (int attempt = 1;; ++attempt) {
    auto reply = send_once(call);
    if (reply || attempt >= attempts || !retryable(call.last_status)) return reply;
    std::this_thread::sleep_for(settings_.retry_backoff * attempt);
  }
}

// Writes are sent once by this client, but libcurl itself sends a request
// again on a fresh connection when a reused keep-alive connection turns out
// closed by the peer before any answer came; a write can so reach the store
// twice on the wire. A create-only put (If-None-Match) or a put or delete at
// a version (If-Match) stays safe: the second copy finds the key taken or the
// version gone and changes nothing. A plain put simply stores the same bytes
// again. What stays open: a create whose first copy was stored and whose
// second is refused reports AlreadyExists, so the lock's acquirer answers
// false while its own lock stays until it expires.
ObjectStoreResult<void> S3Client::put(std::string_view path, std::string_view body) const {
  VESK_CHECK(send(Call{.method = http::Method::Put, .key_path = path,
                     .headers = {{"content-type", "application/json"}}, .body = body}));
  return {};
}

ObjectStoreResult<void> S3Client::upload(std::string_view path, std::string_view body) const {
  VESK_CHECK(send(Call{.method = http::Method::Put, .key_path = path,
                     .headers = {{"content-type", "application/octet-stream"}}, .body = body, .unbounded = true}));
  return {};
}

ObjectStoreResult<void> S3Client::create(std::string_view path, std::string_view body) const {
  Call call{.method = http::Method::Put, .key_path = path,
            .headers = {{"content-type", "application/json"}, {"if-none-match", "*"}}, .body = body};
  auto reply = send(call);
  if (reply) return {};
  ObjectStoreError error = std::move(reply.error());
  // 409 ConditionalRequestConflict: a concurrent create of the same key won.
  if (call.last_status == 412 ||
      (call.last_status == 409 && error.text.ends_with(" ConditionalRequestConflict")))
    error.kind = Kind::AlreadyExists;
  return std::unexpected(std::move(error));
}

ObjectStoreResult<void> S3Client::replace(std::string_view path, std::string_view body,
                                          const ObjectVersion& version) const {
  Call call{.method = http::Method::Put, .key_path = path,
            .headers = {{"content-type", "application/json"}, {"if-match", version.value}}, .body = body};
  auto reply = send(call);
  if (reply) return {};
  ObjectStoreError error = std::move(reply.error());
  if (call.last_status == 412) error.kind = Kind::PreconditionFailed;
  return std::unexpected(std::move(error));
}

ObjectStoreResult<StoredObject> S3Client::get(std::string_view path) const {
  VESK_TRY(auto reply, send(Call{.method = http::Method::Get, .key_path = path, .retried = true}));
  const auto etag = reply.header("etag");
  if (!etag) return std::unexpected(other(fmt::format("s3 GET {}: the reply carries no ETag", path)));
  return StoredObject{.body = std::move(reply.body), .version = ObjectVersion{std::string(*etag)}};
}

ObjectStoreResult<ObjectVersion> S3Client::head(std::string_view path) const {
  VESK_TRY(auto reply, send(Call{.method = http::Method::Head, .key_path = path, .retried = true}));
  const auto etag = reply.header("etag");
  if (!etag) return std::unexpected(other(fmt::format("s3 HEAD {}: the reply carries no ETag", path)));
  return ObjectVersion{std::string(*etag)};
}

ObjectStoreResult<void> S3Client::remove(std::string_view path, const ObjectVersion& version) const {
  Call call{.method = http::Method::Delete, .key_path = path, .headers = {{"if-match", version.value}}};
  auto reply = send(call);
  if (reply) return {};
  ObjectStoreError error = std::move(reply.error());
  if (call.last_status == 412) error.kind = Kind::PreconditionFailed;
  return std::unexpected(std::move(error));
}

ObjectStoreResult<void> S3Client::remove(std::string_view path) const {
  // S3 answers a delete of a missing key as it answers any other; only a
  // look first tells that nothing was there.
  VESK_CHECK(head(path));
  VESK_CHECK(send(Call{.method = http::Method::Delete, .key_path = path}));
  return {};
}

ObjectStoreResult<std::vector<std::string>> S3Client::list(std::string_view prefix) const {
  std::vector<std::string> paths;
  std::optional<std::string> token;
  const std::string below = prefix.empty() ? std::string() : std::string(prefix) + "/";
  for (;;) {
    Call call{.method = http::Method::Get, .key_path = "", .shown = prefix,
              .query = {{"list-type", "2"}, {"prefix", below}, {"delimiter", "/"}}, .retried = true};
    if (settings_.list_page_size) call.query.emplace_back("max-keys", std::to_string(*settings_.list_page_size));
    if (token) call.query.emplace_back("continuation-token", *token);
    VESK_TRY(auto reply, send(call));

    VESK_TRY(auto page, parse_s3_list_page(reply.body),
             [&](const TextError& e) { return other(fmt::format("s3 GET {}: {}", prefix, e.text)); });
    for (std::string& key : page.keys) paths.push_back(std::move(key));
    if (!page.continuation_token) return paths;
    token = std::move(page.continuation_token);
  }
}

ObjectStoreResult<void> S3Client::check_bucket(std::string_view prefix) const {
  const std::string below = prefix.empty() ? std::string() : std::string(prefix) + "/";
  const std::string shown = below.empty() ? "/" : below;
  Call call{.method = http::Method::Get, .key_path = "", .shown = shown,
            .query = {{"list-type", "2"}, {"prefix", below}, {"max-keys", "1"}}, .retried = true};
  auto reply = send(call);
  if (!reply) {
    ObjectStoreError error = std::move(reply.error());
    if (call.last_status == 404) {
      error.kind = Kind::NotFound;
      error.text = fmt::format("{} (the bucket {} does not exist)", error.text, bucket_);
    }
    return std::unexpected(std::move(error));
  }
  VESK_CHECK(parse_s3_list_page(reply->body),
             [&](const TextError& e) { return other(fmt::format("s3 GET {}: {}", shown, e.text)); });
  return {};
}

ObjectStoreResult<void> S3Client::create_bucket() const {
  VESK_CHECK(send(Call{.method = http::Method::Put, .key_path = "", .shown = bucket_}));
  return {};
}

ObjectStoreResult<S3Client> s3_client_from_env(std::string bucket, std::string region) {
  VESK_TRY(auto settings, s3_settings_from_env([](std::string_view name) -> std::optional<std::string> {
             const char* value = std::getenv(std::string(name).c_str());
             if (value == nullptr) return std::nullopt;
             return std::string(value);
           }));
  return S3Client(std::move(bucket), std::move(region), std::move(settings));
}

}  // namespace vesk::runtime::storage::object_store
