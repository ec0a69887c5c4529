// A warehouse that never answers: the connection is made (the kernel
// completes it for a socket that listens), the request is sent, and no reply
// ever comes. A caller's time-out ends the operation and its request with it,
// so the blocking pool holds nothing past the caller's deadline: the runtime
// can then shut down at once, where a request left to its own time-outs would
// keep a thread for a minute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/kind/connection/bigquery.hpp"
#include "runtime/kind/connection/snowflake.hpp"
#include "snowflake_keys.hpp"
#include "support/async.hpp"
#include "support/http.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;

// Listens on a loopback port and never accepts nor answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t size = sizeof(address);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

using Open = std::function<std::unique_ptr<Connection>(const SilentPeer&)>;

struct SilentCase {
  std::string_view name;
  Open open;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<Connection> bigquery(const SilentPeer& peer, bool silent_token) {
  auto connection = BigQueryConnection::create(BigQueryConfig{.project = "acme-data", .dataset = "analytics"});
  connection->set_endpoint(peer.url());
  connection->set_token_source([url = peer.url(), silent_token]() -> ConnResult<std::string> {
    if (!silent_token) return std::string("token");
    // A token endpoint that never answers either.
    auto reply = http::send(http::Request{.method = http::Method::Post, .url = url + "/token", .body = "grant"});
    if (!reply) return std::unexpected(ConnectionError::http(reply.error().display()));
    return std::string("token");
  });
  return connection;
}

std::unique_ptr<Connection> snowflake(const SilentPeer& peer) {
  SnowflakeConfig config{.account = "xy12345.eu-central-1", .user = "svc", .database = "DB", .schema = "PUBLIC",
                         .warehouse = "WH", .role = std::nullopt,
                         .private_key_path = test::snowflake_keys().pkcs8_path, .timeout = std::nullopt};
  return std::make_unique<SnowflakeConnection>(std::move(config), peer.url());
}

class SilentWarehouse : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentWarehouse, ACallersTimeOutEndsTheRequest) {
  const SilentPeer peer;
  auto made = rt::Runtime::create({2, 4});
  ASSERT_TRUE(made.has_value());
  auto runtime = std::move(*made);
  auto connection = GetParam().open(peer);
  const auto started = std::chrono::steady_clock::now();
  auto got = runtime->block_on(rt::with_timeout(connection->query_scalar("SELECT 1"), 300ms));
  EXPECT_FALSE(got.has_value()) << "the caller's time-out, not an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Nothing of the abandoned operation is left running on the pool.
  if (!runtime->shutdown_within(2s)) {
    ADD_FAILURE() << "the request still holds a pool thread";
    (void)runtime.release();  // its thread still uses it
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilentWarehouse,
    ::testing::Values(SilentCase{"bigquery_query", [](const SilentPeer& p) { return bigquery(p, false); }},
                      SilentCase{"bigquery_token", [](const SilentPeer& p) { return bigquery(p, true); }},
                      SilentCase{"snowflake_statement", [](const SilentPeer& p) { return snowflake(p); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::runtime::kind::connection
