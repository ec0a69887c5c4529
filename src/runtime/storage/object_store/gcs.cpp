/*
 * Google Cloud Storage client over the JSON API, plus the lookup of its credentials in the
 * environment. Every operation first refuses a NUL byte in the bucket, path or version, builds a
 * Call and sends it through send_call. send_call fetches a bearer token for each attempt, retries
 * only reads on transient failures and turns every non-2xx outcome into a Failure that keeps the
 * HTTP status. Each operation then maps the statuses it knows to error kinds with a `kinds` table.
 * Conditional steps carry ifGenerationMatch, and a 412 is checked again with head to tell a
 * vanished object from a changed one. gcs_client_from_env takes credentials from a named file, the
 * default credentials file or the metadata server, in that order, and builds the client from them.
 */
#include "runtime/storage/object_store/gcs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <variant>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/storage/object_store/path.hpp"
#include "support/fs.hpp"
#include "support/google_token.hpp"
#include "support/http.hpp"
#include "support/log.hpp"

namespace vesk::runtime::storage::object_store {
namespace {

using Kind = ObjectStoreError::Kind;

// One request of the JSON API: the URL's path and query below the base URL.
struct Call {
  // Only a Post gets a content type (application/octet-stream), which means only uploads.
  http::Method method = http::Method::Get;
  std::string path{};
  std::string query{};  // without "?"
  std::string body{};
  bool read = false;  // a read: tried again on transient failures
  bool unbounded = false;  // a file upload: no total time-out, only the stall rule
};

// A failed call: the answer's status (0 when there was none) and the error
// the operation reports unless it knows better.
struct Failure {
  long status = 0;
  // Its kind stays Other until the operation's `kinds` converter sets it from `status`.
  ObjectStoreError error;
};

template <class T>
using CallResult = Result<T, Failure>;

// Status 0 matches no row of the tables used here (404, 412), so failures built this way, such as
// token or transport errors, always stay Other.
Failure other(std::string text) { return Failure{0, ObjectStoreError{Kind::Other, std::move(text)}}; }

// The service's own name for a failure: error.errors[0].reason, else error.status.
std::string error_reason(const std::string& body) {
  // Parsing without exceptions turns an empty or malformed body into a discarded value, which is
  // no object, so the reason is then empty.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_object()) return {};
  const auto& error = doc["error"];
  // Example: {"error":{"errors":[{"reason":"notFound"}],"status":"NOT_FOUND"}} gives "notFound";
  // without a usable errors[0].reason it gives "NOT_FOUND".
  if (error.contains("errors") && error["errors"].is_array() && !error["errors"].empty()) {
    const auto& first = error["errors"][0];
    if (first.is_object() && first.contains("reason") && first["reason"].is_string())
      return first["reason"].get<std::string>();
  }
  if (error.contains("status") && error["status"].is_string()) return error["status"].get<std::string>();
  return {};
}

// A transport, size or other non-status error keeps status 0 and marks `reading_body` when the
// body itself could not be read. A status error keeps its status and the service's reason in the
// text.
Failure failure_of(const std::string& where, const http::HttpError& error) {
  if (error.kind != http::HttpError::Kind::Status) {
    Failure failure = other(fmt::format("{}: {}", where, error.text));
    failure.error.reading_body = error.kind == http::HttpError::Kind::TooLarge ||
                                 (error.kind == http::HttpError::Kind::Transport && error.reading_body);
    return failure;
  }
  const std::string reason = error_reason(error.body);
  return Failure{error.status, ObjectStoreError{Kind::Other, reason.empty()
                                                                 ? fmt::format("{}: http status {}", where, error.status)
                                                                 : fmt::format("{}: http status {} {}", where,
                                                                               error.status, reason)}};
}

// Transport failures, 429 and 5xx count as transient; every other 4xx is final. The status case
// only matters when http::send reports an answer as an error of kind Status rather than as a
// reply.
bool transient(const http::HttpError& error) {
  if (error.kind == http::HttpError::Kind::Transport) return true;
  return error.kind == http::HttpError::Kind::Status && (error.status == 429 || error.status >= 500);
}

// A token holding NUL, CR or LF could end or split the Authorization header line, so it is
// refused.
bool fit_for_header(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos; }

// Sends one call and returns the 2xx response. Every other answer, a failed token fetch and a
// final transport error all become a Failure.
CallResult<http::Response> send_call(const GcsSettings& settings, const Call& call) {
  const std::string where = fmt::format("gcs {} {}", http::method_name(call.method), call.path);
  http::Request request{.method = call.method,
                        .url = settings.base_url + call.path + (call.query.empty() ? "" : "?" + call.query),
                        .body = call.body,
                        .connect_timeout = settings.timeouts.connect,
                        .total_timeout = call.unbounded ? std::nullopt
                                                        : std::optional<std::chrono::milliseconds>(settings.timeouts.total),
                        .keep_error_body = true};
  if (call.method == http::Method::Post) request.content_type = "application/octet-stream";
  // Writes get exactly one attempt; reads get read_attempts, but at least 1 even when it is set to
  // zero or less.
  const int attempts = call.read ? std::max(1, settings.read_attempts) : 1;
  auto backoff = settings.retry_backoff;
  for (int attempt = 1;; ++attempt) {
    // Headers are rebuilt on each attempt so the provider is asked again (it may refresh) and no
    // second Authorization header piles up.
    request.headers.clear();
    if (settings.token) {
      // A token failure ends the call at once with status 0, without another attempt.
      VESK_TRY(const std::string token, settings.token(),
               [&](const TextError& e) { return other(fmt::format("{}: {}", where, e.text)); });
      if (!fit_for_header(token)) return std::unexpected(other(where + ": the access token is unfit for a header"));
      request.headers.push_back({"Authorization", "Bearer " + token});
    }
    auto reply = http::send(request);
    if (reply && reply->status >= 200 && reply->status <= 299) return std::move(*reply);
    // Any other answer is no success: a redirect (3xx) is never followed,
    // since nothing was done at this address.
    if (reply) {
      // Any answer outside 2xx returns immediately, even for a read: a 429 or 5xx that arrives as
      // a reply is not retried here.
      const std::string reason = error_reason(reply->body);
      return std::unexpected(Failure{
          reply->status, ObjectStoreError{Kind::Other, reason.empty()
                                                           ? fmt::format("{}: http status {}", where, reply->status)
                                                           : fmt::format("{}: http status {} {}", where,
                                                                         reply->status, reason)}});
    }
    // With the defaults a read fails, sleeps 100 ms, fails, sleeps 200 ms, and its third failure
    // returns, since attempt 3 >= 3.
    if (attempt >= attempts || !transient(reply.error())) return std::unexpected(failure_of(where, reply.error()));
    std::this_thread::sleep_for(backoff);
    backoff *= 2;
  }
}

// One row of a `kinds` table: the HTTP status and the kind it becomes.
struct StatusKind {
  long status;
  Kind kind;
};

// The converter of a failure into the operation's error: the listed statuses
// get their kinds, every other failure stays Other.
auto kinds(std::initializer_list<StatusKind> table) {
  // The rows are copied into a vector the lambda owns, because an initializer_list's backing array
  // does not outlive the call that made it.
  return [statuses = std::vector<StatusKind>(table)](Failure failure) {
    for (const auto& entry : statuses)
      if (failure.status == entry.status) failure.error.kind = entry.kind;
    return std::move(failure.error);
  };
}

// The converter for operations that name no status: every failure stays Other.
const auto plain = kinds({});

// Refuses a NUL byte before anything is encoded or sent, as an Other error without status.
ObjectStoreResult<void> check_text(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(ObjectStoreError{Kind::Other, fmt::format("gcs: the {} holds a NUL byte", what)});
  return {};
}

}  // namespace

std::string gcs_base_url(std::optional<std::string_view> emulator_host) {
  if (!emulator_host || emulator_host->empty()) return std::string(kGcsDefaultBaseUrl);
  std::string url(*emulator_host);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

GcsClient::GcsClient(std::string bucket, GcsSettings settings)
    : bucket_(std::move(bucket)), settings_(std::move(settings)) {}

namespace {

// The bucket and the object name are each encoded as a single path segment of the metadata and
// media URL.
std::string object_url(const std::string& bucket, std::string_view name) {
  return fmt::format("/storage/v1/b/{}/o/{}", encode_segment(bucket), encode_segment(name));
}

// The bucket is checked before the path, so a bad bucket reports first.
ObjectStoreResult<void> check_call(const std::string& bucket, std::string_view path) {
  VESK_CHECK(check_text("bucket name", bucket));
  return check_text("object path", path);
}

// An upload is sent once by this client, but libcurl itself sends a request
// again on a fresh connection when a reused keep-alive connection turns out
// closed by the peer before any answer came; an upload can so reach the store
// twice on the wire. With ifGenerationMatch (0 for a create, a generation for
// a replacement) the second copy is refused and changes nothing; a plain
// upload simply stores the same bytes again. What stays open: a create whose
// first copy was stored and whose second is refused reports AlreadyExists,
// so the lock's acquirer answers false while its own lock stays until it
// expires.
Call upload_call(const std::string& bucket, std::string_view name, std::string_view body,
                 std::optional<std::string_view> generation) {
  // The object name travels in the `name=` query value, not in the path; uploadType=media sends
  // the body as the object's bytes. The Call copies the body.
  std::string query = fmt::format("uploadType=media&name={}", encode_segment(name));
  if (generation) query += fmt::format("&ifGenerationMatch={}", encode_segment(*generation));
  return Call{.method = http::Method::Post,
              .path = fmt::format("/upload/storage/v1/b/{}/o", encode_segment(bucket)),
              .query = std::move(query),
              .body = std::string(body)};
}

}  // namespace

// A failed head other than NotFound, and a head that succeeds, both yield PreconditionFailed with
// the step's own text. A NotFound from head is returned with head's text instead.
ObjectStoreError GcsClient::precondition_failure(std::string_view path, ObjectStoreError failed) const {
  auto now = head(path);
  if (!now && now.error().is(Kind::NotFound)) return std::move(now).error();
  failed.kind = Kind::PreconditionFailed;
  return failed;
}

// A single attempt, and every failure is Other, a missing bucket's 404 included.
ObjectStoreResult<void> GcsClient::put(std::string_view path, std::string_view body) const {
  VESK_CHECK(check_call(bucket_, path));
  VESK_CHECK(send_call(settings_, upload_call(bucket_, path, body, std::nullopt)), plain);
  return {};
}

// Differs from put only in having no total time-out.
ObjectStoreResult<void> GcsClient::upload(std::string_view path, std::string_view body) const {
  VESK_CHECK(check_call(bucket_, path));
  Call call = upload_call(bucket_, path, body, std::nullopt);
  call.unbounded = true;
  VESK_CHECK(send_call(settings_, call), plain);
  return {};
}

ObjectStoreResult<void> GcsClient::create(std::string_view path, std::string_view body) const {
  VESK_CHECK(check_call(bucket_, path));
  // With ifGenerationMatch=0 the service answers 412 when any live object is at the name, so no
  // head is needed to call it AlreadyExists.
  VESK_CHECK(send_call(settings_, upload_call(bucket_, path, body, "0")), kinds({{412, Kind::AlreadyExists}}));
  return {};
}

ObjectStoreResult<void> GcsClient::replace(std::string_view path, std::string_view body,
                                           const ObjectVersion& version) const {
  VESK_CHECK(check_call(bucket_, path));
  VESK_CHECK(check_text("object version", version.value));
  auto sent = send_call(settings_, upload_call(bucket_, path, body, version.value));
  // The 412 is taken out before the table so that head can decide between PreconditionFailed and
  // NotFound; a 404 of the upload itself is NotFound, anything else Other.
  if (!sent && sent.error().status == 412) return std::unexpected(precondition_failure(path, sent.error().error));
  VESK_CHECK(sent, kinds({{404, Kind::NotFound}}));
  return {};
}

ObjectStoreResult<ObjectVersion> GcsClient::head(std::string_view path) const {
  VESK_CHECK(check_call(bucket_, path));
  // A metadata GET (no alt=media), marked as a read so transient failures are retried.
  const Call call{.path = object_url(bucket_, path), .read = true};
  VESK_TRY(const auto reply, send_call(settings_, call), kinds({{404, Kind::NotFound}}));
  const auto doc = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  // A generation that is missing, not a JSON string, or empty is refused, so a returned version is
  // never empty.
  if (!doc.is_object() || !doc.contains("generation") || !doc["generation"].is_string() ||
      doc["generation"].get<std::string>().empty())
    return std::unexpected(ObjectStoreError{Kind::Other, fmt::format("gcs GET {}: object metadata without a generation", call.path)});
  return ObjectVersion{doc["generation"].get<std::string>()};
}

ObjectStoreResult<StoredObject> GcsClient::get(std::string_view path) const {
  VESK_CHECK(check_call(bucket_, path));
  const std::string url_path = object_url(bucket_, path);
  VESK_TRY(auto reply, send_call(settings_, Call{.path = url_path, .query = "alt=media", .read = true}),
           kinds({{404, Kind::NotFound}}));
  // Fast path: the media answer's x-goog-generation header names the generation of exactly these
  // bytes, in a single request.
  if (const auto generation = reply.header("x-goog-generation"); generation && !generation->empty())
    return StoredObject{std::move(reply.body), ObjectVersion{std::string(*generation)}};
  // Without the header: the generation from the metadata, then the body of
  // exactly that generation; a change in between (412) starts over.
  constexpr int kRounds = 3;
  // Example: head gives "5", the object is rewritten as "6", the media GET answers 412; the next
  // round reads "6" and returns its body with version "6". After three such rounds the read fails
  // as Other.
  for (int round = 0; round < kRounds; ++round) {
    // A failing head, NotFound included, ends the read with head's own error.
    VESK_TRY(auto version, head(path));
    const Call media{.path = url_path,
                     .query = fmt::format("alt=media&ifGenerationMatch={}", encode_segment(version.value)),
                     .read = true};
    auto body = send_call(settings_, media);
    if (!body && body.error().status == 412) continue;
    // A 404 here means the object was deleted between head and media GET.
    VESK_TRY(auto got, std::move(body), kinds({{404, Kind::NotFound}}));
    return StoredObject{std::move(got.body), std::move(version)};
  }
  return std::unexpected(
      ObjectStoreError{Kind::Other, fmt::format("gcs GET {}: the object kept changing while it was read", url_path)});
}

// Conditional delete: one attempt, with the same 412 handling as replace.
ObjectStoreResult<void> GcsClient::remove(std::string_view path, const ObjectVersion& version) const {
  VESK_CHECK(check_call(bucket_, path));
  VESK_CHECK(check_text("object version", version.value));
  const Call call{.method = http::Method::Delete,
                  .path = object_url(bucket_, path),
                  .query = fmt::format("ifGenerationMatch={}", encode_segment(version.value))};
  auto sent = send_call(settings_, call);
  if (!sent && sent.error().status == 412) return std::unexpected(precondition_failure(path, sent.error().error));
  VESK_CHECK(sent, kinds({{404, Kind::NotFound}}));
  return {};
}

// Unconditional delete: 404 is NotFound, every other failure Other.
ObjectStoreResult<void> GcsClient::remove(std::string_view path) const {
  VESK_CHECK(check_call(bucket_, path));
  VESK_CHECK(send_call(settings_, Call{.method = http::Method::Delete, .path = object_url(bucket_, path)}),
             kinds({{404, Kind::NotFound}}));
  return {};
}

ObjectStoreResult<std::vector<std::string>> GcsClient::list(std::string_view prefix) const {
  VESK_CHECK(check_call(bucket_, prefix));
  // `below` with the "/" delimiter asks the service for the objects directly below the prefix.
  // Example: prefix "runs/a" keeps "runs/a/x.json" and drops "runs/a/sub/y.json".
  const std::string below = std::string(prefix) + "/";
  const std::string url_path = fmt::format("/storage/v1/b/{}/o", encode_segment(bucket_));
  const auto unreadable = [&] {
    return std::unexpected(ObjectStoreError{Kind::Other, fmt::format("gcs GET {}: unreadable listing page", url_path)});
  };
  std::vector<std::string> paths;
  std::optional<std::string> page_token;
  for (;;) {
    std::string query = fmt::format("prefix={}&delimiter=%2F", encode_segment(below));
    if (page_token) query += "&pageToken=" + encode_segment(*page_token);
    // Each listing page is a separate read, retried on its own.
    VESK_TRY(const auto reply, send_call(settings_, Call{.path = url_path, .query = std::move(query), .read = true}),
             plain);
    const auto doc = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return unreadable();
    // A page without "items" adds nothing, as an empty listing does; a malformed item fails the
    // whole listing.
    if (doc.contains("items")) {
      if (!doc["items"].is_array()) return unreadable();
      for (const auto& item : doc["items"]) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) return unreadable();
        auto name = item["name"].get<std::string>();
        // The names are filtered again locally, so only names starting with `below` and holding no
        // further "/" are returned.
        if (name.starts_with(below) && name.find('/', below.size()) == std::string::npos)
          paths.push_back(std::move(name));
      }
    }
    // A missing or empty nextPageToken ends the listing; a token that is not a string makes the
    // page unreadable.
    if (!doc.contains("nextPageToken")) return paths;
    if (!doc["nextPageToken"].is_string()) return unreadable();
    auto next = doc["nextPageToken"].get<std::string>();
    if (next.empty()) return paths;
    // On the first page `page_token` is empty, so this never matches; later it stops a service
    // that hands back the same token from looping forever.
    if (next == page_token)
      return std::unexpected(
          ObjectStoreError{Kind::Other, fmt::format("gcs GET {}: the listing repeated its page token", url_path)});
    page_token = std::move(next);
  }
}

// Lists at most one object. A 404 becomes NotFound with the bucket's name added to the text; any
// other failure stays Other with its own text.
ObjectStoreResult<void> GcsClient::check_bucket(std::string_view prefix) const {
  VESK_CHECK(check_call(bucket_, prefix));
  const std::string url_path = fmt::format("/storage/v1/b/{}/o", encode_segment(bucket_));
  std::string query = "maxResults=1";
  // Without a prefix the listing covers the whole bucket; with one it covers "{prefix}/", encoded
  // as one query value.
  if (!prefix.empty()) query = fmt::format("prefix={}&{}", encode_segment(std::string(prefix) + "/"), query);
  auto reply = send_call(settings_, Call{.path = url_path, .query = std::move(query), .read = true});
  if (!reply) {
    Failure failure = std::move(reply.error());
    if (failure.status == 404) {
      failure.error.kind = Kind::NotFound;
      failure.error.text = fmt::format("{} (the bucket {} does not exist)", failure.error.text, bucket_);
    }
    return std::unexpected(std::move(failure.error));
  }
  // A 2xx body that is not a JSON object still fails, so a host that merely answers 2xx does not
  // pass as the bucket.
  if (!nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false).is_object())
    return std::unexpected(ObjectStoreError{Kind::Other, fmt::format("gcs GET {}: unreadable listing page", url_path)});
  return {};
}

namespace {

// The log target of the debug line that gcs_client_from_env writes.
constexpr std::string_view kTarget = "vesk_core::runtime::storage::object_store::gcs";
constexpr std::string_view kMetadataTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty are treated alike, so GOOGLE_APPLICATION_CREDENTIALS="" falls through to the
  // next source.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Keeps only the token error's text behind a fixed lead.
TextError token_failure(const google_token::TokenError& error) {
  return TextError{fmt::format("cannot get an access token: {}", error.text)};
}

// Tokens from a credentials file's content, through the process's token cache.
GcsTokenProvider file_token_provider(std::string file_bytes, google_token::CredentialsFile credentials) {
  // The file's bytes go with the scope and token URI as the cache's lookup; the grant callback is
  // handed to the cache, which decides when to call it.
  return [bytes = std::move(file_bytes), credentials = std::move(credentials)]() -> TextResult<std::string> {
    if (const auto* key = std::get_if<google_token::ServiceAccountKey>(&credentials)) {
      VESK_TRY(auto token, google_token::TokenCache::shared().get(bytes, kGcsScope, key->token_uri, [&] {
                 return google_token::service_account_grant(*key, kGcsScope);
               }), token_failure);
      return token;
    }
    // Any credentials that are not a service-account key are taken as an authorized user.
    const auto& user = std::get<google_token::AuthorizedUser>(credentials);
    // A user's file without token_uri uses the default endpoint.
    const std::string token_uri = user.token_uri.value_or(std::string(google_token::kDefaultTokenUri));
    VESK_TRY(auto token, google_token::TokenCache::shared().get(bytes, kGcsScope, token_uri, [&] {
               return google_token::refresh_token_grant(user, token_uri);
             }), token_failure);
    return token;
  };
}

// The metadata server's token endpoint, asked with GET and the Metadata-Flavor: Google header
// through the shared token exchange.
google_token::TokenResult<google_token::Token> metadata_token(const std::string& url) {
  return google_token::exchange(http::Request{.method = http::Method::Get,
                                              .url = url,
                                              .headers = {{"Metadata-Flavor", "Google"}}});
}

GcsTokenProvider metadata_token_provider(std::string url) {
  return [url = std::move(url)]() -> TextResult<std::string> {
    // The fixed lookup "metadata-server", together with the scope and URL, stands in for the file
    // bytes a file provider passes.
    VESK_TRY(auto token, google_token::TokenCache::shared().get("metadata-server", kGcsScope, url, [&] {
               return metadata_token(url);
             }), token_failure);
    return token;
  };
}

using Found = ObjectStoreResult<std::optional<GcsTokenProvider>>;


// A credential lookup failure, as an Other error.
Found construction_failure(std::string text) { return std::unexpected(ObjectStoreError{Kind::Other, std::move(text)}); }

// A credentials file: nullopt when it does not exist and `optional` says a
// missing file is no failure.
Found credentials_file(const std::filesystem::path& path, bool optional) {
  // Only a missing optional file (ENOENT) is not a failure. Any other read error, or a missing
  // required file, fails with the path in the text, and so does a file that does not parse.
  auto text = fs::read_credential_file(path);
  if (!text && optional && text.error().code == ENOENT) return std::nullopt;
  if (!text)
    return construction_failure(
        fmt::format("cannot read Google credentials file {}: {}", path.string(), text.error().display()));
  auto credentials = google_token::read_credentials_file(*text);
  if (!credentials)
    return construction_failure(
        fmt::format("cannot parse Google credentials file {}: {}", path.string(), credentials.error().display()));
  // The file's bytes move into the provider, which needs them for every cache lookup.
  return file_token_provider(std::move(*text), std::move(*credentials));
}

}  // namespace

std::filesystem::path gcs_default_credentials_path() {
  const auto home = env_value("HOME");
  // With HOME unset or empty the path is relative:
  // "./.config/gcloud/application_default_credentials.json".
  return std::filesystem::path(home.value_or(".")) / ".config/gcloud/application_default_credentials.json";
}

ObjectStoreResult<GcsCredentials> gcs_credentials_from_env() {
  if (const auto path = env_value("GOOGLE_APPLICATION_CREDENTIALS")) {
    // A named file is required: when it cannot be read or parsed the lookup fails here instead of
    // falling through to the default file.
    VESK_TRY(auto token, credentials_file(*path, false));
    return GcsCredentials{std::move(*token), fmt::format("the file {} (GOOGLE_APPLICATION_CREDENTIALS)", *path)};
  }
  const auto adc_path = gcs_default_credentials_path();
  VESK_TRY(auto from_adc, credentials_file(adc_path, true));
  if (from_adc) return GcsCredentials{std::move(*from_adc), fmt::format("the file {}", adc_path.string())};
  std::string metadata = "GCE_METADATA_HOST is not set";
  if (const auto host = env_value("GCE_METADATA_HOST")) {
    // The metadata server counts as found when it gives a token now.
    auto provider = metadata_token_provider(fmt::format("http://{}{}", *host, kMetadataTokenPath));
    // The probe calls the provider once; when it gives no token, its error text goes into `source`
    // and the lookup ends without credentials.
    auto probe = provider();
    if (probe) return GcsCredentials{std::move(provider), fmt::format("the metadata server at {}", *host)};
    metadata = fmt::format("the metadata server at {} gave no token ({})", *host, probe.error().text);
  }
  // Finding no credentials is not a failure here: the empty provider and the reasons in `source`
  // leave the decision to the caller.
  return GcsCredentials{
      GcsTokenProvider{},
      fmt::format("GOOGLE_APPLICATION_CREDENTIALS is not set, there is no file {}, and {}", adc_path.string(), metadata)};
}

ObjectStoreResult<std::shared_ptr<const GcsClient>> gcs_client_from_env(std::string bucket) {
  // An emulator only makes anonymous requests acceptable: credentials found are still sent to it,
  // and a credential failure still ends construction.
  const auto emulator = env_value("STORAGE_EMULATOR_HOST");
  VESK_TRY(auto credentials, gcs_credentials_from_env());
  if (!credentials.token && !emulator)
    return std::unexpected(ObjectStoreError{
        Kind::Other, fmt::format("no Google Cloud Storage credentials found: {}; set GOOGLE_APPLICATION_CREDENTIALS "
                                 "to a credentials file, or STORAGE_EMULATOR_HOST for an emulator",
                                 credentials.source)});
  log::debug(kTarget, "Google Cloud Storage credentials",
             {{"source", credentials.token ? credentials.source : std::string("none (anonymous, emulator)")}});
  // Every other setting keeps its default: three read attempts, 100 ms backoff, 30 s connect and
  // 60 s total time-outs.
  return std::make_shared<const GcsClient>(
      std::move(bucket), GcsSettings{.base_url = gcs_base_url(emulator), .token = std::move(credentials.token)});
}

}  // namespace vesk::runtime::storage::object_store
