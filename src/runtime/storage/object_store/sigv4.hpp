// AWS Signature Version 4 for S3 requests, with our own canonical request:
// the key path and query are encoded and sorted here rather than by the HTTP
// client, so what is signed is exactly what is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/storage/error.hpp"
#include "support/time.hpp"

namespace vesk::runtime::storage::object_store {

struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;            // only ever an HMAC key, never printed
  std::optional<std::string> session_token;  // sent and signed as x-amz-security-token
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;

enum class PayloadSigning {
  Signed,    // x-amz-content-sha256 is the hex SHA-256 of the body
  Unsigned,  // x-amz-content-sha256 is "UNSIGNED-PAYLOAD"
};

// What a signed request is sent with.
struct SignedS3Request {
  // Every header to send, names lower-cased, in canonical order, then
  // `authorization`: host, the caller's own headers, x-amz-content-sha256,
  // x-amz-date, x-amz-security-token when there is a session token.
  HeaderList headers;
  // The URL's path and query exactly as signed (the query without its "?").
  std::string canonical_uri;
  std::string canonical_query;
  // The intermediate texts, for tests and diagnostics; they hold no secret.
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;range;x-amz-content-sha256;x-amz-date"
};

// RFC 3986 encoding of one byte string: the unreserved bytes `A-Za-z0-9-._~`
// are kept, every other byte becomes "%XX" with upper-case hex.
std::string uri_encode(std::string_view text);

// The canonical URI of an object key path: each byte encoded as `uri_encode`
// does, except that "/" is kept. Encoded once, as S3 expects.
std::string encode_key_path(std::string_view key_path);

// The canonical query string: names and values encoded, pairs sorted by encoded
// name then encoded value, joined as "name=value" with "&" ("=" even when the
// value is empty).
std::string canonical_query(const QueryList& query);

// A header value as it is signed: leading and trailing blanks dropped, each inner
// run of blanks (spaces, tabs) reduced to one space.
std::string canonical_header_value(std::string_view value);

// Signs one S3 request. `path` is the request path, unencoded ("/bucket/key"
// path-style, "/key" virtual-hosted; "" means "/"); `query` is unencoded;
// `headers` are any further headers to sign and send (content-type, if-match,
// ...), names in any case. `host` is the Host header as sent, with the port
// when it is not the scheme's default.
//
// Refuses a NUL byte anywhere, a line break in a value, a header name that is
// no HTTP token, a header given twice, and a header this function sets itself.
// Error texts name the offending part, never a value.
StorageResult<SignedS3Request> sign_s3_request(const S3Credentials& credentials, std::string_view region,
                                               std::string_view method, std::string_view host,
                                               std::string_view path, const QueryList& query,
                                               HeaderList headers, std::string_view payload, SystemTime now,
                                               PayloadSigning payload_signing = PayloadSigning::Signed);

}  // namespace vesk::runtime::storage::object_store
