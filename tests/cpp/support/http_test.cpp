#include "support/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/async.hpp"

namespace vesk::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One request as the server read it.
struct Seen {
  std::string method;
  std::string target;
  std::vector<Header> headers;  // as sent, in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const Header& h : headers)
      if (lower(h.name) == lower(name)) return h.value;
    return std::nullopt;
  }
};

// What the server does with a request: the raw reply bytes, then keep the
// connection for the next request, close it, or hold it without answering.
struct Reply {
  std::string raw;
  enum class Then { KeepOpen, Close, Hang } then = Then::KeepOpen;
};

Reply reply(int status, std::string_view body, const std::vector<Header>& extra = {}) {
  std::string raw = fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: {}\r\n", status, body.size());
  for (const Header& h : extra) raw += fmt::format("{}: {}\r\n", h.name, h.value);
  raw += "\r\n";
  raw += body;
  return Reply{std::move(raw)};
}

// An HTTP/1.1 server on 127.0.0.1 and a free port, one thread per connection,
// answering each request through `handler` and recording what it saw.
class LocalServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  explicit LocalServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LocalServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path_and_query) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path_and_query);
  }
  int accepted() const { return accepted_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Waits until `fd` is readable or the server stops; false on stop.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void accept_loop() {
    while (wait_readable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads more bytes into `buffer`; false at the end of the stream or on stop.
  bool read_more(int fd, std::string& buffer) {
    if (!wait_readable(fd)) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return;
      Seen request;
      std::string_view head(buffer.data(), end);
      const auto line_end = head.find("\r\n");
      const std::string_view first = head.substr(0, line_end);
      request.method = std::string(first.substr(0, first.find(' ')));
      const auto target_start = first.find(' ') + 1;
      request.target = std::string(first.substr(target_start, first.rfind(' ') - target_start));
      if (line_end != std::string_view::npos) {
        std::string_view rest = head.substr(line_end + 2);
        while (!rest.empty()) {
          const auto next = rest.find("\r\n");
          const std::string_view line = rest.substr(0, next);
          const auto colon = line.find(':');
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          request.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
          if (next == std::string_view::npos) break;
          rest.remove_prefix(next + 2);
        }
      }
      const size_t length = request.header("content-length") ? std::stoul(*request.header("content-length")) : 0;
      buffer.erase(0, end + 4);
      while (buffer.size() < length)
        if (!read_more(fd, buffer)) return;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      const Reply answer = handler_(request);
      if (!write_all(fd, answer.raw)) return;
      if (answer.then == Reply::Then::Close) return;
      if (answer.then == Reply::Then::Hang) {
        while (read_more(fd, buffer)) {
        }
        return;
      }
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Echoes the request body, and names the method it saw in a header.
Reply echo(const Seen& seen) {
  Reply r = reply(200, seen.body, {{"X-Seen-Method", seen.method}, {"X-Mixed-Case", "Some Value"}});
  if (seen.method == "HEAD") r.raw.resize(r.raw.size() - seen.body.size());
  return r;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// --- methods, headers and bodies -------------------------------------------------

struct EchoCase {
  Method method;
  std::string_view wire;  // the method on the request line
  std::string body;
  std::string content_type;
};

void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << c.wire << " with a body of " << c.body.size() << " bytes";
}

class HttpEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(HttpEcho, SendsMethodHeadersAndBodyAndReadsTheReply) {
  const EchoCase& c = GetParam();
  LocalServer server(echo);
  const Request request{.method = c.method,
                        .url = server.url("/some/path?list-type=2&prefix=a%2Fb"),
                        .headers = {{"X-First", "1"}, {"x-second", "two words"}, {"X-Empty", ""}, {"X-Third", "3"}},
                        .body = c.body,
                        .content_type = c.content_type};
  auto response = send(request);
  ASSERT_TRUE(response.has_value()) << response.error().display();

  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("x-seen-method"), std::optional<std::string_view>(c.wire));
  EXPECT_EQ(response->header("x-mixed-case"), std::optional<std::string_view>("Some Value"));
  for (const Header& h : response->headers) EXPECT_EQ(h.name, lower(h.name));
  EXPECT_EQ(response->body, c.method == Method::Head ? "" : c.body);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, c.wire);
  EXPECT_EQ(seen[0].target, "/some/path?list-type=2&prefix=a%2Fb");
  EXPECT_EQ(seen[0].body, c.body);
  // The caller's headers arrive in the caller's order, the empty one included.
  std::vector<Header> own;
  for (const Header& h : seen[0].headers)
    if (lower(h.name).starts_with("x-")) own.push_back(h);
  EXPECT_EQ(own, (std::vector<Header>{{"X-First", "1"}, {"x-second", "two words"}, {"X-Empty", ""}, {"X-Third", "3"}}));
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  const bool has_body = c.method == Method::Put || c.method == Method::Post || !c.body.empty();
  EXPECT_EQ(seen[0].header("content-length"),
            has_body ? std::optional<std::string>(std::to_string(c.body.size())) : std::nullopt);
  EXPECT_EQ(seen[0].header("content-type"),
            c.content_type.empty() ? std::nullopt : std::optional<std::string>(c.content_type));
}

INSTANTIATE_TEST_SUITE_P(Table, HttpEcho, ::testing::Values(
    EchoCase{Method::Get, "GET", "", ""},
    EchoCase{Method::Head, "HEAD", "", ""},
    EchoCase{Method::Delete, "DELETE", "", ""},
    EchoCase{Method::Delete, "DELETE", "{\"why\":1}", "application/json"},
    EchoCase{Method::Put, "PUT", "", ""},
    EchoCase{Method::Put, "PUT", std::string("bin\0ary\r\n", 9), "application/octet-stream"},
    EchoCase{Method::Post, "POST", "{\"query\":\"select 1\"}", "application/json; charset=utf-8"},
    // Large enough that curl would otherwise wait for "100 Continue".
    EchoCase{Method::Post, "POST", std::string(3 << 20, 'z'), "text/plain"}));

struct PathCase {
  bool path_as_is;
  std::string_view sent;
  std::string_view target;  // as the server reads it
};

class HttpPathAsIs : public ::testing::TestWithParam<PathCase> {};

TEST_P(HttpPathAsIs, DotSegmentsAreKeptOnlyWhenAsked) {
  const PathCase& c = GetParam();
  LocalServer server(echo);
  auto response = send(Request{.url = server.url(c.sent), .path_as_is = c.path_as_is});
  ASSERT_TRUE(response.has_value()) << response.error().display();
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, c.target);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpPathAsIs, ::testing::Values(
    PathCase{false, "/bucket/a/../b", "/bucket/b"},
    PathCase{true, "/bucket/a/../b", "/bucket/a/../b"},
    PathCase{false, "/bucket/./c?x=1", "/bucket/c?x=1"},
    PathCase{true, "/bucket/./c?x=1", "/bucket/./c?x=1"}));

// libcurl adds "Accept: */*" of its own; a request may leave it (or another
// header of libcurl's) out and then carries Host and its own headers only.
TEST(Http, OmittedHeadersAreLeftOutAndTheRestKept) {
  LocalServer server(echo);
  const auto names_sent = [&](std::vector<std::string> omit) {
    auto response = send(Request{.url = server.url("/h"), .headers = {{"X-Own", "1"}}, .omit_headers = std::move(omit)});
    EXPECT_TRUE(response.has_value()) << response.error().display();
    std::vector<std::string> names;
    for (const Header& h : server.seen().back().headers) names.push_back(lower(h.name));
    return names;
  };
  EXPECT_EQ(names_sent({}), (std::vector<std::string>{"host", "accept", "x-own"}));
  EXPECT_EQ(names_sent({"Accept"}), (std::vector<std::string>{"host", "x-own"}));
  EXPECT_EQ(names_sent({"accept"}), (std::vector<std::string>{"host", "x-own"}));
  // The next request of the same thread (the same curl handle) has its default back.
  EXPECT_EQ(names_sent({}), (std::vector<std::string>{"host", "accept", "x-own"}));
}

TEST(Http, AnOmittedHeaderNameIsCheckedLikeAnyOther) {
  LocalServer server(echo);
  for (const std::string name : {"", "Accept: x", "Acc\r\nX-Injected", "Accept;"}) {
    auto response = send(Request{.url = server.url("/h"), .omit_headers = {name}});
    ASSERT_FALSE(response.has_value()) << name;
    EXPECT_EQ(response.error().kind, HttpError::Kind::Refused) << name;
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(Http, ReusesTheConnectionForTheNextRequest) {
  LocalServer server(echo);
  for (int i = 0; i < 3; ++i) {
    auto response = send(Request{.url = server.url("/again")});
    ASSERT_TRUE(response.has_value()) << response.error().display();
  }
  EXPECT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(Http, ThreadsSendSideBySide) {
  LocalServer server(echo);
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = fmt::format("thread {} request {}", t, i);
        auto response = send(Request{.method = Method::Post, .url = server.url("/p"), .body = body});
        if (response && response->body == body) ++good;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
}

// --- error statuses ----------------------------------------------------------------

struct StatusCase {
  int status;
  std::string body;
  bool keep_body;
  bool is_error;
  std::string kept;  // the body on the error
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.status << (c.keep_body ? " keeping" : " dropping") << " a body of " << c.body.size() << " bytes";
}

class HttpStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpStatus, ErrorsFrom400To599KeepTheBodyOnlyWhenAsked) {
  const StatusCase& c = GetParam();
  LocalServer server([&](const Seen&) { return reply(c.status, c.body); });
  auto response = send(Request{.url = server.url("/bucket/key"), .keep_error_body = c.keep_body});
  if (!c.is_error) {
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    return;
  }
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Status);
  EXPECT_EQ(response.error().status, c.status);
  EXPECT_EQ(response.error().display(), fmt::format("http status: {}", c.status));
  EXPECT_EQ(response.error().body, c.kept);
}

const std::string kS3Error = "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code></Error>";
const std::string kLongError = [] {
  std::string s;
  for (int i = 0; s.size() < 100'000; ++i) s += fmt::format("{:08}", i);
  return s;
}();

INSTANTIATE_TEST_SUITE_P(Table, HttpStatus, ::testing::Values(
    StatusCase{404, kS3Error, false, true, ""},
    StatusCase{404, kS3Error, true, true, kS3Error},
    StatusCase{412, "", true, true, ""},
    StatusCase{500, kLongError, false, true, ""},
    StatusCase{503, kLongError, true, true, kLongError.substr(0, 64 * 1024)},
    StatusCase{599, "x", true, true, "x"},
    StatusCase{400, "{\"error\":{\"reason\":\"invalid\"}}", true, true, "{\"error\":{\"reason\":\"invalid\"}}"},
    StatusCase{399, "fine", false, false, ""},
    StatusCase{204, "", false, false, ""},
    StatusCase{304, "", true, false, ""}));

TEST(Http, HeadOfAMissingObjectIsAStatusError) {
  LocalServer server([](const Seen&) { return reply(404, ""); });
  auto response = send(Request{.method = Method::Head, .url = server.url("/missing")});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().display(), "http status: 404");
}

// --- reply size --------------------------------------------------------------------

struct SizeCase {
  size_t size;
  bool with_length;  // false: the body ends when the server closes the connection
  bool fits;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.size << " bytes" << (c.with_length ? " with a length" : " until the close");
}

class HttpReplySize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HttpReplySize, RefusesABodyPast10MiB) {
  const SizeCase& c = GetParam();
  LocalServer server([&](const Seen&) {
    const std::string body(c.size, 'b');
    if (c.with_length) return reply(200, body);
    return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, Reply::Then::Close};
  });
  auto response = send(Request{.url = server.url("/big")});
  if (c.fits) {
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->body.size(), c.size);
  } else {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::TooLarge);
    EXPECT_EQ(response.error().display(), "http reply larger than 10 MiB");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpReplySize, ::testing::Values(
    SizeCase{10u << 20, true, true},
    SizeCase{10u << 20, false, true},
    SizeCase{(10u << 20) + 1, true, false},
    SizeCase{(10u << 20) + 1, false, false},
    SizeCase{12u << 20, false, false}));

// --- transport failures ------------------------------------------------------------

TEST(Http, AServerThatNeverAnswersEndsInATimeOut) {
  LocalServer server([](const Seen&) { return Reply{"", Reply::Then::Hang}; });
  auto response = send(Request{.url = server.url("/slow?sig=abc"), .total_timeout = 1s});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  EXPECT_THAT(response.error().display(), HasSubstr("timed out"));
  EXPECT_THAT(response.error().display(), ::testing::StartsWith(fmt::format("GET {}: ", server.url("/slow"))));
}

TEST(Http, AStalledTransferIsAbortedWithoutATotalTimeOut) {
  LocalServer server([](const Seen&) { return Reply{"", Reply::Then::Hang}; });
  auto response = send(Request{.url = server.url("/stall"), .stall_time = 1s, .total_timeout = std::nullopt});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  EXPECT_THAT(response.error().display(), HasSubstr("too slow"));
}

// A transfer whose work is given up ends soon, whatever its time-outs; one
// given up before it starts sends nothing.
struct AbortCase {
  std::string_view name;
  Reply::Then then;                   // the server holds the request, or answers part of the body
  std::chrono::milliseconds give_up;  // when the flag is set, from the start of the call
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class HttpAbort : public ::testing::TestWithParam<AbortCase> {};

TEST_P(HttpAbort, AGivenUpTransferEndsWithinAFewPolls) {
  const AbortCase& c = GetParam();
  LocalServer server([&](const Seen&) {
    if (c.then == Reply::Then::Hang) return Reply{"", Reply::Then::Hang};
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", Reply::Then::Hang};
  });
  std::atomic<bool> given_up{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(c.give_up);
    given_up = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  HttpResult<Response> response = [&] {
    if (c.give_up == 0ms) setter.join();
    const rt::AbortScope scope(&given_up);
    return send(Request{.url = server.url("/held"), .stall_time = 60s, .total_timeout = 60s});
  }();
  const auto took = std::chrono::steady_clock::now() - t0;
  if (setter.joinable()) setter.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(response.error().display(), fmt::format("GET {}: transfer aborted", server.url("/held")));
  EXPECT_LT(took, c.give_up + 600ms);
  if (c.give_up == 0ms) EXPECT_EQ(server.accepted(), 0) << "nothing is sent once given up";
}

INSTANTIATE_TEST_SUITE_P(Table, HttpAbort, ::testing::Values(
    AbortCase{"before_it_starts", Reply::Then::Hang, 0ms},
    AbortCase{"waiting_for_the_reply", Reply::Then::Hang, 300ms},
    AbortCase{"reading_the_body", Reply::Then::KeepOpen, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a transfer broke: before the reply's headers were complete, or while
// its body was read.
struct BreakCase {
  std::string_view label;
  std::string raw;  // what the server sends before it holds the connection
  bool reading_body;
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.label; }

class HttpBreak : public ::testing::TestWithParam<BreakCase> {};

TEST_P(HttpBreak, TellsAFailureInTheBodyFromOneBeforeIt) {
  const BreakCase& c = GetParam();
  LocalServer server([&](const Seen&) { return Reply{c.raw, Reply::Then::Hang}; });
  auto response = send(Request{.url = server.url("/x"), .total_timeout = 1s});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  EXPECT_THAT(response.error().display(), HasSubstr("timed out"));
  EXPECT_EQ(response.error().reading_body, c.reading_body);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpBreak, ::testing::Values(
    BreakCase{"silence", "", false},
    BreakCase{"half a status line", "HTTP/1.1 20", false},
    BreakCase{"headers without their end", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false},
    BreakCase{"only an interim reply", "HTTP/1.1 100 Continue\r\n\r\n", false},
    BreakCase{"headers then no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true},
    BreakCase{"part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"da", true}),
    [](const auto& info) {
      std::string name(info.param.label);
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(Http, ARefusedConnectionCarriesCurlsText) {
  const int port = closed_port();
  auto response = send(Request{.method = Method::Put,
                               .url = fmt::format("http://127.0.0.1:{}/obj?X-Amz-Credential=k", port),
                               .body = "b"});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  EXPECT_THAT(response.error().display(), ::testing::StartsWith(fmt::format("PUT http://127.0.0.1:{}/obj: ", port)));
  EXPECT_THAT(response.error().display(), HasSubstr(fmt::format("127.0.0.1 port {}", port)));
}

TEST(Http, AMalformedUrlIsATransportError) {
  auto response = send(Request{.url = "not a url at all"});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  EXPECT_THAT(response.error().display(), ::testing::StartsWith("GET not a url at all: "));
}

TEST(Http, OnlyHttpAndHttpsAreSpoken) {
  auto response = send(Request{.url = "file:///etc/passwd"});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
}

// --- CA bundle from the environment --------------------------------------------------

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HttpCaBundle : public ::testing::TestWithParam<const char*> {};

TEST_P(HttpCaBundle, TheVariableNamesTheTrustedCertificates) {
  ScopedEnv ssl("SSL_CERT_FILE", nullptr);
  ScopedEnv bundle("CURL_CA_BUNDLE", nullptr);
  const std::string path = fmt::format("/nonexistent-{}/ca.pem", GetParam());
  ScopedEnv chosen(GetParam(), path.c_str());
  LocalServer server([](const Seen&) { return Reply{"", Reply::Then::Close}; });
  auto response = send(Request{.url = fmt::format("https://127.0.0.1:{}/", server.port()), .total_timeout = 5s});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  EXPECT_THAT(response.error().display(), HasSubstr(path));
}

INSTANTIATE_TEST_SUITE_P(Table, HttpCaBundle, ::testing::Values("SSL_CERT_FILE", "CURL_CA_BUNDLE"));

// --- requests refused before sending --------------------------------------------------

struct RefuseCase {
  std::string_view label;
  std::string url_suffix;
  Header header;
  std::string content_type;
  Method method = Method::Get;
  std::string body{};
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.label; }

class HttpRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(HttpRefuses, NothingIsSent) {
  const RefuseCase& c = GetParam();
  LocalServer server(echo);
  auto response = send(Request{.method = c.method,
                               .url = server.url("/x") + c.url_suffix,
                               .headers = {{"Authorization", "Bearer tok"}, c.header},
                               .body = c.body,
                               .content_type = c.content_type});
  ASSERT_FALSE(response.has_value()) << c.label;
  EXPECT_EQ(response.error().kind, HttpError::Kind::Refused) << c.label;
  EXPECT_THAT(response.error().display(), Not(HasSubstr("secret"))) << c.label;
  EXPECT_THAT(response.error().display(), Not(HasSubstr("tok"))) << c.label;
  // Give a request that slipped through time to reach the server.
  auto probe = send(Request{.url = server.url("/probe")});
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(server.seen().size(), 1u) << c.label;
  EXPECT_EQ(server.seen()[0].target, "/probe") << c.label;
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(Table, HttpRefuses, ::testing::Values(
    RefuseCase{"nul in url", "?a=se\0cret"s, {"X-Ok", "1"}, ""},
    RefuseCase{"crlf in url", "?a=b\r\nX-Injected: secret", {"X-Ok", "1"}, ""},
    RefuseCase{"nul in value", "", {"X-Amz-Security-Token", "se\0cret"s}, ""},
    RefuseCase{"nul in name", "", {"X-Bad\0Name"s, "secret"}, ""},
    RefuseCase{"crlf in value", "", {"X-Meta", "secret\r\nX-Injected: 1"}, ""},
    RefuseCase{"lf in value", "", {"X-Meta", "secret\nX-Injected: 1"}, ""},
    RefuseCase{"cr in value", "", {"X-Meta", "secret\rX"}, ""},
    RefuseCase{"cr in name", "", {"X-Meta\r", "secret"}, ""},
    RefuseCase{"lf in name", "", {"X-In\njected", "secret"}, ""},
    RefuseCase{"colon in name", "", {"X-Injected: 1", "secret"}, ""},
    RefuseCase{"empty name", "", {"", "secret"}, ""},
    RefuseCase{"crlf in content type", "", {"X-Ok", "1"}, "text/plain\r\nX-Injected: secret", Method::Post, "b"},
    RefuseCase{"body on a get", "", {"X-Ok", "1"}, "", Method::Get, "secret body"}));

// --- the transport seam -------------------------------------------------------------

TEST(HttpTransport, ASubstituteCarriesCheckedRequestsWhileItLives) {
  LocalServer server(echo);
  std::vector<Request> carried;
  {
    ScopedTransport seam([&](const Request& request) -> HttpResult<Response> {
      carried.push_back(request);
      return Response{.status = 200, .body = "from the seam"};
    });
    auto answered = send(Request{.url = server.url("/a"), .headers = {{"X-One", "1"}}});
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->body, "from the seam");
    // A request unfit to send is refused before the substitute sees it.
    auto refused = send(Request{.url = server.url("/b"), .headers = {{"X-Bad", "a\r\nb"}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Refused);
    // The substitute may still pass a request on to libcurl.
    auto direct = send_with_curl(Request{.url = server.url("/c")});
    ASSERT_TRUE(direct.has_value()) << direct.error().display();
  }
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].url, server.url("/a"));
  EXPECT_EQ(carried[0].headers, (std::vector<Header>{{"X-One", "1"}}));
  // Gone with its scope: the network again.
  auto after = send(Request{.url = server.url("/d")});
  ASSERT_TRUE(after.has_value()) << after.error().display();
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(server.seen()[0].target, "/c");
  EXPECT_EQ(server.seen()[1].target, "/d");
}

TEST(HttpTransport, NestedSubstitutesRestoreTheOuterOne) {
  ScopedTransport outer([](const Request&) -> HttpResult<Response> { return Response{.status = 200, .body = "outer"}; });
  {
    ScopedTransport inner([](const Request&) -> HttpResult<Response> {
      return std::unexpected(HttpError{.kind = HttpError::Kind::Status, .status = 503, .text = "http status: 503"});
    });
    auto r = send(Request{.url = "http://127.0.0.1:1/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "http status: 503");
  }
  auto r = send(Request{.url = "http://127.0.0.1:1/"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "outer");
}

// --- no secret in an error text ---------------------------------------------------------

TEST(Http, ErrorTextsHoldNoQueryStringAndNoHeaderValue) {
  LocalServer forbidden([](const Seen&) { return reply(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"); });
  LocalServer silent([](const Seen&) { return Reply{"", Reply::Then::Hang}; });
  const std::string query = "?X-Amz-Signature=querysecret&X-Amz-Credential=AKIDSECRET";
  const std::vector<Header> headers = {{"Authorization", "Bearer headersecret"},
                                       {"x-amz-security-token", "tokensecret"}};
  const std::vector<Request> requests = {
      Request{.url = forbidden.url("/bucket/key" + query), .headers = headers, .keep_error_body = true},
      Request{.url = silent.url("/bucket/key" + query), .headers = headers, .total_timeout = 1s},
      Request{.method = Method::Put,
              .url = fmt::format("http://u:passwordsecret@127.0.0.1:{}/bucket/key{}", closed_port(), query),
              .headers = headers,
              .body = "x"},
  };
  for (const Request& request : requests) {
    auto response = send(request);
    ASSERT_FALSE(response.has_value());
    const std::string& text = response.error().display();
    for (std::string_view secret : {"querysecret", "AKIDSECRET", "headersecret", "tokensecret", "passwordsecret", "?"})
      EXPECT_THAT(text, Not(HasSubstr(secret))) << text;
  }
}

struct DescribeCase {
  Method method;
  std::string_view url;
  std::string_view shown;
};

void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.url; }

class HttpDescribe : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(HttpDescribe, ShowsNoQueryFragmentOrUserInformation) {
  EXPECT_EQ(describe(GetParam().method, GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpDescribe, ::testing::Values(
    DescribeCase{Method::Get, "https://host/p?q=1", "GET https://host/p"},
    DescribeCase{Method::Head, "https://host/p#frag", "HEAD https://host/p"},
    DescribeCase{Method::Put, "https://user:pw@host:9000/b/k?sig=1", "PUT https://host:9000/b/k"},
    DescribeCase{Method::Delete, "http://host/a@b/c", "DELETE http://host/a@b/c"},
    DescribeCase{Method::Post, "http://user@host", "POST http://host"},
    DescribeCase{Method::Get, "http://host?x=@y", "GET http://host"}));

}  // namespace
}  // namespace vesk::http
