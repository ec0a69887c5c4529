/*
 * Signs S3 requests with AWS Signature Version 4. sign_s3_request first refuses credentials,
 * region, host, method, path, query or headers that could break the request line or headers. It
 * then builds the canonical URI, query and sorted header list and hashes the canonical request
 * into the string to sign. A signing key from the HMAC chain in signature signs that string. The
 * result keeps every canonical part plus the final header list, authorization included.
 */
#include "runtime/storage/object_store/sigv4.hpp"

#include <openssl/crypto.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "runtime/storage/object_store/path.hpp"
#include "support/crypto.hpp"

namespace vesk::runtime::storage::object_store {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";
constexpr std::string_view kTerminator = "aws4_request";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Wipes key material when it goes out of scope.
struct Wiped {
  std::string bytes;
  // Clears the bytes before the string frees them, so each intermediate key of the HMAC chain is
  // erased when its scope ends.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// ---- text helpers ---------------------------------------------------------

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// RFC 9110 token characters, the only ones a header name or a method may hold.
bool is_token_char(unsigned char c) {
  // The token set is the unreserved bytes plus the listed symbols, so spaces, separators and
  // control bytes are never tokens.
  if (is_unreserved(c)) return true;
  return std::string_view("!#$%&'*+^`|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return is_token_char(c); }); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Every refusal is an I/O storage error whose text reads, for example, "cannot sign the S3
// request: the region contains a line break".
StorageError refused(std::string_view what, std::string_view why) {
  return StorageError::io_text(fmt::format("cannot sign the S3 request: {} {}", what, why));
}

// A text that goes into a header or the request line: no NUL, no line break.
StorageResult<void> check_header_text(std::string_view what, std::string_view text) {
  if (has_nul(text)) return std::unexpected(refused(what, "contains a NUL byte"));
  if (has_line_break(text)) return std::unexpected(refused(what, "contains a line break"));
  return {};
}

// URL parts are only checked for NUL, because percent-encoding turns any line break in them into
// an escape before it reaches the request line.
StorageResult<void> check_url_text(std::string_view what, std::string_view text) {
  if (has_nul(text)) return std::unexpected(refused(what, "contains a NUL byte"));
  return {};
}

// The headers this signer sets itself; a caller giving one would sign twice.
constexpr std::array<std::string_view, 5> kOwnHeaders = {"authorization", "host", "x-amz-content-sha256",
                                                         "x-amz-date", "x-amz-security-token"};

// Takes the headers by value and returns them with lowercased names and canonical values, in the
// caller's order; sorting happens only after the signer's own headers join them.
StorageResult<HeaderList> canonical_caller_headers(HeaderList headers) {
  HeaderList out;
  out.reserve(headers.size());
  for (auto& [name, value] : headers) {
    if (has_nul(name)) return std::unexpected(refused("a header name", "contains a NUL byte"));
    if (!is_token(name)) return std::unexpected(refused(fmt::format("header name `{}`", name), "is not an HTTP token"));
    std::string lowered = to_lower(name);
    VESK_CHECK(check_header_text(fmt::format("the value of header `{}`", lowered), value));
    if (std::ranges::find(kOwnHeaders, lowered) != kOwnHeaders.end())
      return std::unexpected(refused(fmt::format("header `{}`", lowered), "is set by the signer"));
    // The comparison runs on lowered names, so "Content-Type" and "content-type" together count as
    // given twice.
    if (std::ranges::any_of(out, [&](const auto& h) { return h.first == lowered; }))
      return std::unexpected(refused(fmt::format("header `{}`", lowered), "is given twice"));
    out.emplace_back(std::move(lowered), canonical_header_value(value));
  }
  return out;
}

// "20130524T000000Z" and "20130524" in UTC.
std::pair<std::string, std::string> amz_dates(SystemTime now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  // The hh_mm_ss of the time since midnight supplies the clock fields, so 13:05:09 on that day
  // gives the stamp "...T130509Z".
  const std::chrono::hh_mm_ss hms{secs - day};
  std::string date = fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()));
  std::string stamp = fmt::format("{}T{:02}{:02}{:02}Z", date, hms.hours().count(), hms.minutes().count(),
                                  hms.seconds().count());
  return {std::move(stamp), std::move(date)};
}

StorageResult<std::string> signature(std::string_view secret, std::string_view date, std::string_view region,
                                     std::string_view string_to_sign) {
  // The key "AWS4" plus the secret signs the date, and each result keys the next step over region,
  // service and terminator; the last key signs the string to sign, and its hex is the signature.
  Wiped seed;
  seed.bytes.reserve(4 + secret.size());
  seed.bytes.append("AWS4").append(secret);
  const Wiped k_date{crypto::hmac_sha256(seed.bytes, date)};
  const Wiped k_region{crypto::hmac_sha256(k_date.bytes, region)};
  const Wiped k_service{crypto::hmac_sha256(k_region.bytes, kService)};
  const Wiped k_signing{crypto::hmac_sha256(k_service.bytes, kTerminator)};
  return crypto::hex_encode(crypto::hmac_sha256(k_signing.bytes, string_to_sign));
}

}  // namespace

// Query names and values encode "/" as well, so "a/b" becomes "a%2Fb".
std::string uri_encode(std::string_view text) {
  return percent_encode(text, /*keep_slash=*/false);
}

// A key path keeps "/" as its separator, so "dir/a b" becomes "dir/a%20b".
std::string encode_key_path(std::string_view key_path) {
  return percent_encode(key_path, /*keep_slash=*/true);
}

std::string canonical_query(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name), uri_encode(value));
  // The pairs are sorted after encoding, by encoded name and then by value, so a repeated name
  // still gets a fixed order; {prefix=x, list-type=2} gives "list-type=2&prefix=x".
  std::ranges::sort(encoded);
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

// Drops blanks at both ends and folds each inner run of spaces and tabs into one space, so "  a \t
// b  " becomes "a b".
std::string canonical_header_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

StorageResult<SignedS3Request> sign_s3_request(const S3Credentials& credentials, std::string_view region,
                                               std::string_view method, std::string_view host,
                                               std::string_view path, const QueryList& query,
                                               HeaderList headers, std::string_view payload, SystemTime now,
                                               PayloadSigning payload_signing) {
  VESK_CHECK(check_header_text("the access key id", credentials.access_key_id));
  VESK_CHECK(check_header_text("the secret access key", credentials.secret_access_key));
  if (credentials.session_token) VESK_CHECK(check_header_text("the session token", *credentials.session_token));
  VESK_CHECK(check_header_text("the region", region));
  VESK_CHECK(check_header_text("the host", host));
  if (!is_token(method)) return std::unexpected(refused("the method", "is not an HTTP token"));
  VESK_CHECK(check_url_text("the path", path));
  for (const auto& [name, value] : query) {
    VESK_CHECK(check_url_text("a query parameter name", name));
    VESK_CHECK(check_url_text(fmt::format("the value of query parameter `{}`", uri_encode(name)), value));
  }
  // Caller headers are checked before the signer adds its own, so a caller's "host" or
  // "x-amz-date" is refused rather than doubled.
  VESK_TRY(HeaderList signed_list, canonical_caller_headers(std::move(headers)));

  const auto [amz_date, date] = amz_dates(now);
  std::string payload_hash;
  // With unsigned payloads the literal UNSIGNED-PAYLOAD replaces the body hash, both in
  // x-amz-content-sha256 and in the canonical request.
  if (payload_signing == PayloadSigning::Unsigned) {
    payload_hash = kUnsignedPayload;
  } else {
    payload_hash = crypto::sha256_hex(payload);
  }

  signed_list.emplace_back("host", canonical_header_value(host));
  signed_list.emplace_back("x-amz-content-sha256", payload_hash);
  signed_list.emplace_back("x-amz-date", amz_date);
  if (credentials.session_token)
    signed_list.emplace_back("x-amz-security-token", canonical_header_value(*credentials.session_token));
  // Every name is lowercase by now and duplicates were refused, so sorting the pairs orders them
  // by name alone.
  std::ranges::sort(signed_list);

  SignedS3Request out;
  // An empty path signs as "/", and a path without a leading slash gains one, so "a/b" becomes
  // "/a/b".
  out.canonical_uri = path.empty() ? std::string("/") : encode_key_path(path);
  if (out.canonical_uri.front() != '/') out.canonical_uri.insert(0, "/");
  out.canonical_query = canonical_query(query);

  std::string canonical_headers;
  for (const auto& [name, value] : signed_list) {
    canonical_headers.append(name).append(":").append(value).append("\n");
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers.append(name);
  }

  // canonical_headers already ends in a newline, so an empty line separates the header block from
  // the signed-header list.
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, out.canonical_uri, out.canonical_query,
                                      canonical_headers, out.signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/{}", date, region, kService, kTerminator);
  out.string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, crypto::sha256_hex(out.canonical_request));

  VESK_TRY(const std::string sig, signature(credentials.secret_access_key, date, region, out.string_to_sign));
  // Authorization is added only after the signature exists, so it is returned with the headers but
  // is never among the signed ones.
  out.headers = std::move(signed_list);
  out.headers.emplace_back("authorization",
                           fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                       credentials.access_key_id, scope, out.signed_headers, sig));
  return out;
}

}  // namespace vesk::runtime::storage::object_store
