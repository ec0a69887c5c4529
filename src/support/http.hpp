// A blocking HTTP client on libcurl, for the clients of remote services
// (object stores, warehouses, notifications). Called from blocking-pool
// threads, never from an io thread.
//
//   http::Request req{.method = http::Method::Put, .url = url,
//                     .headers = {{"x-goog-if-generation-match", "0"}},
//                     .body = bytes, .content_type = "application/json"};
//   VESK_TRY(auto reply, http::send(req), StoreError::http);
//
// A status of 400 to 599 is an error ("http status: 404"); its body is read
// (at most 64 KiB) only when the request asks for it, so a caller can read a
// service's own error code. A reply body is at most 10 MiB, never truncated.
// No error text holds a request header or the URL's query string: a signed URL
// or an Authorization header carries secrets.
//
// A transfer whose work has been given up (rt::work_aborted(), for instance a
// blocking call abandoned by an interrupted caller) ends within about 100 ms,
// as a Transport error "...: transfer aborted"; one given up before it
// starts sends nothing.
//
// Unit tests put a function of their own in place of libcurl with
// ScopedTransport; requests are still checked (and refused) first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vesk::http {

enum class Method { Get, Head, Put, Post, Delete };

std::string_view method_name(Method method);

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

inline constexpr std::size_t kMaxReplyBytes = std::size_t{10} << 20;     // 10 MiB
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{64} << 10;  // 64 KiB

struct Request {
  // Every member has a default, so designated initialisers may name any subset.
  Method method = Method::Get;
  std::string url{};
  std::vector<Header> headers{};  // sent in this order
  // Headers libcurl would add of its own accord (such as "Accept") to leave
  // out, for services that want exactly the headers they name.
  std::vector<std::string> omit_headers{};
  // Sent with PUT and POST (an empty body as "Content-Length: 0"), and with
  // DELETE when not empty; GET and HEAD carry none.
  std::string body{};
  std::string content_type{};  // empty: no Content-Type header
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The transfer is aborted when it moves less than 1 byte/s for this long.
  std::chrono::seconds stall_time = std::chrono::seconds(60);
  // nullopt: no limit on the whole exchange (large uploads), the stall rule still applies.
  std::optional<std::chrono::milliseconds> total_timeout = std::chrono::seconds(60);
  // On a 4xx/5xx status, keep up to kMaxErrorBodyBytes of the reply body on the error.
  bool keep_error_body = false;
  // Send the URL's path exactly as given: no "/./" or "/../" squashed. For
  // services that sign the path as sent.
  bool path_as_is = false;
};

struct Response {
  long status = 0;
  std::vector<Header> headers{};  // names lower-cased, in the order received
  std::string body{};

  // The first header of this (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct HttpError {
  enum class Kind {
    Refused,    // the request itself is unfit to send (NUL, CR or LF in it); nothing was sent
    Transport,  // connecting, TLS, a time-out, a broken connection: curl's text
    Status,     // the server answered 400..599
    TooLarge,   // the reply body passed kMaxReplyBytes
  };
  Kind kind = Kind::Transport;
  // With Kind::Transport: the reply's headers had all arrived, so the failure
  // came while reading its body (a time-out or a broken connection there).
  bool reading_body = false;
  long status = 0;     // with Kind::Status
  std::string body{};  // with Kind::Status and Request::keep_error_body: at most 64 KiB
  std::vector<Header> headers{};  // with Kind::Status: the reply's headers (Retry-After), names lower-cased
  std::optional<std::string> retry_after{};  // with Kind::Status: the reply's Retry-After header
  std::string text{};  // the display text

  // The first header of this (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;

  const std::string& display() const { return text; }
};

template <class T>
using HttpResult = Result<T, HttpError>;

// Sends one request and reads its reply. Blocking; thread-safe.
HttpResult<Response> send(const Request& request);

// The same through libcurl always, whatever transport is installed: for a
// test transport that passes requests on to a real server.
HttpResult<Response> send_with_curl(const Request& request);

// What carries a checked request in place of libcurl.
using Transport = std::function<HttpResult<Response>(const Request&)>;

// For tests: while it lives, every send() of the process (on any thread) goes
// to `transport`. One at a time; the previous transport comes back when it ends.
class ScopedTransport {
 public:
  explicit ScopedTransport(Transport transport);
  ~ScopedTransport();
  ScopedTransport(const ScopedTransport&) = delete;
  ScopedTransport& operator=(const ScopedTransport&) = delete;

 private:
  std::shared_ptr<const Transport> previous_;
};

// "GET https://host/path": the method and the URL without its user
// information, query string and fragment, fit for an error text or a log line.
std::string describe(Method method, std::string_view url);

}  // namespace vesk::http
