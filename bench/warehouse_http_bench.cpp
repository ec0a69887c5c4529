// query_scalar on the HTTP warehouses, each against its local stand-in
// (tests/fakes/), next to the same exchange made with plain libcurl and a token
// made beforehand; one run, interleaved call by call so that drift of the
// machine hits both alike. The difference is what the connection adds around
// one HTTP exchange: the token (Snowflake: made per request from the key file;
// BigQuery: requested per operation), the blocking-pool hand-over and the
// reading of the reply.
//
//   warehouse_http_bench [calls] [snowflake|bigquery]   (from the top of the source tree)
//   warehouse_http_bench queue [requests] [delay seconds]
//
// Snowflake: tests/fakes/snowflake_server.py with a fresh 2048-bit key made by
// the openssl tool; the token's share is measured on its own as well.
// BigQuery: rounds of (query_scalar with a fixed token source; one POST to
// jobs.query by hand), then the token request's share of a whole query_scalar
// with the real credential source (an authorized-user file in a temporary HOME
// whose token endpoint is the stand-in's).
// Queue: `requests` BigQuery queries at once (the assets of an evaluate_all),
// each answered by the stand-in after `delay`: how long the batch takes, and
// how long short blocking work of the same runtime (a state file written and
// renamed, as serve writes readiness and the log database between requests)
// waits meanwhile; next to one thread driving every exchange through one
// libcurl multi handle.
#include <curl/curl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/kind/connection/bigquery.hpp"
#include "runtime/kind/connection/snowflake.hpp"
#include "support/async.hpp"
#include "support/http.hpp"
#include "support/json_tree.hpp"
#include "support/process.hpp"

namespace snowflake_half {

namespace {

namespace conn = vesk::runtime::kind::connection;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The source tree: VESK_SOURCE_DIR, else the working directory (run it from
// the top of the tree).
fs::path source_dir() {
  if (const char* given = std::getenv("VESK_SOURCE_DIR"); given && *given) return given;
  return fs::current_path();
}

// Keeps fractions of a microsecond, so 1500 ns of steady_clock time gives 1.5.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's vector as recorded. With an even
// count it picks the upper middle: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and index 4 / 2 = 2 gives 3.
// An empty vector gives 0.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs openssl with stderr discarded and returns what it wrote to stdout. It throws when the tool
// cannot start or exits non-zero, so a failed key generation stops the Snowflake half before any
// key file is read.
std::string run_tool(std::vector<std::string> args) {
  vesk::process::Command cmd{.program = "openssl", .args = std::move(args), .stderr_mode = vesk::process::Stdio::Null};
  auto out = vesk::process::run_blocking(cmd);
  if (!out || !out->status.success()) throw std::runtime_error("openssl failed");
  return out->out;
}

// libcurl write callback: appends each chunk to the std::string given through CURLOPT_WRITEDATA
// and reports every byte as taken; a smaller return would make libcurl end the transfer with a
// write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The bare exchange: one POST on a kept easy handle, the reply parsed and its
// first cell taken.
class PlainCurl {
 public:
  // body_ is a member because CURLOPT_POSTFIELDS keeps only the pointer, so the text must live as
  // long as the handle; the handle and header list are built once and reused by every call().
  PlainCurl(const std::string& url, const std::string& token, std::string body) : body_(std::move(body)) {
    easy_ = curl_easy_init();
    // curl_slist_append copies each string, so the loop's temporary lines may go. The empty
    // "Expect:" header stops libcurl from sending Expect: 100-continue and waiting for the
    // server's go-ahead before the POST body.
    for (const std::string line : {"Authorization: Bearer " + token, std::string("Accept: application/json"),
                                   std::string("X-Snowflake-Authorization-Token-Type: KEYPAIR_JWT"),
                                   std::string("Content-Type: application/json"), std::string("Expect:")})
      headers_ = curl_slist_append(headers_, line.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply_);
    // Up to 30 s to connect and 60 s for the whole exchange, in milliseconds.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 60000L);
  }
  ~PlainCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  // Clears the buffer so only this reply is parsed. A transport error or any status other than 200
  // throws. The result is data[0][0], and at() throws if the reply lacks that shape.
  nlohmann::json call() {
    reply_.clear();
    if (curl_easy_perform(easy_) != CURLE_OK) throw std::runtime_error("plain request failed");
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error(fmt::format("plain request answered {}", status));
    return nlohmann::json::parse(reply_).at("data").at(0).at(0);
  }

 private:
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string reply_;
};

// The stand-in as a child process, killed at the end.
class SnowflakeStandIn {
 public:
  SnowflakeStandIn(const fs::path& dir, const std::string& public_key, vesk::rt::Runtime& runtime) {
    const auto port_file = (dir / "port").string();
    vesk::process::Command cmd{
        .program = "python3",
        .args = {(source_dir() / "tests/fakes/snowflake_server.py").string(), "--port-file", port_file, "--public-key",
                 public_key, "--account", "bench.eu", "--user", "svc", "--database", "DB", "--schema", "PUBLIC"},
        .stdout_mode = vesk::process::Stdio::Null,
        .stderr_mode = vesk::process::Stdio::Inherit,
        .on_abandon = vesk::process::OnAbandon::Kill};
    auto child = vesk::process::spawn(cmd, runtime.executor());
    if (!child) throw std::runtime_error("cannot start the stand-in: " + child.error().display());
    child_.emplace(std::move(*child));
    // Reopens the file on each try. A read that yields nothing (file missing or still empty)
    // leaves port_ empty and sleeps 25 ms; at most 400 tries, about 10 s in all.
    for (int i = 0; i < 400 && port_.empty(); ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) {
        port_.clear();
        std::this_thread::sleep_for(25ms);
      }
    }
    if (port_.empty()) throw std::runtime_error("the stand-in never told its port");
  }
  // Loopback only, with the port as read from the file.
  std::string url() const { return "http://127.0.0.1:" + port_; }

 private:
  // Emplaced only after spawn succeeds and held for the object's lifetime; spawned with
  // OnAbandon::Kill.
  std::optional<vesk::process::Child> child_;
  std::string port_;
};

}  // namespace

// The Snowflake half: `calls` rounds of one query_scalar and one plain
// exchange each, the order alternating by round.
int bench_snowflake(int calls) {
  // The process id in the name keeps parallel runs from sharing key files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("vesk-warehouse-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string key_path = (dir / "rsa_key.p8").string();
  const std::string public_path = (dir / "rsa_key.pub").string();
  std::ofstream(key_path) << run_tool({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  std::ofstream(public_path) << run_tool({"pkey", "-in", key_path, "-pubout"});

  auto runtime = vesk::rt::Runtime::create();
  if (!runtime) throw std::runtime_error("no runtime");
  int status = 0;
  {
    SnowflakeStandIn stand_in(dir, public_path, **runtime);
    const conn::SnowflakeConfig config{.account = "bench.eu", .user = "svc", .database = "DB", .schema = "PUBLIC",
                                       .warehouse = "WH", .private_key_path = key_path,
                                       .timeout = vesk::runtime::Duration::from_secs(60)};
    conn::SnowflakeConnection connection(config, stand_in.url());
    const std::string sql = "SELECT 1";
    // One token signed up front serves every plain exchange, so the plain path pays for signing
    // only once while query_scalar makes its own.
    auto token = conn::snowflake_jwt(config, vesk::now_utc());
    if (!token) throw std::runtime_error(token.error().display());
    // The body comes from the same StatementRequest::make, so both paths send the same statement.
    PlainCurl plain(stand_in.url() + "/api/v2/statements", *token,
                    conn::StatementRequest::make(config, sql).to_json());

    std::vector<double> ours, bare, tokens;
    // The elapsed time is recorded before the answer is checked. Any answer other than the string
    // "1" throws and ends the Snowflake half.
    const auto ours_once = [&] {
      const auto start = Clock::now();
      auto cell = (*runtime)->block_on(connection.query_scalar(sql));
      ours.push_back(micros(Clock::now() - start));
      if (!cell || *cell != "1") throw std::runtime_error(cell ? cell->dump() : cell.error().display());
    };
    const auto bare_once = [&] {
      const auto start = Clock::now();
      auto cell = plain.call();
      bare.push_back(micros(Clock::now() - start));
      if (cell != "1") throw std::runtime_error(cell.dump());
    };
    // These 40 samples are cleared right after, so only the measured rounds count.
    for (int i = 0; i < 20; ++i) {  // warm both paths: connections, caches, the stand-in's threads
      ours_once();
      bare_once();
    }
    ours.clear();
    bare.clear();
    for (int i = 0; i < calls; ++i) {
      // Even rounds run query_scalar first, odd rounds the plain exchange first, so neither path
      // always inherits the other's warm or cold state.
      if (i % 2 == 0) {
        ours_once();
        bare_once();
      } else {
        bare_once();
        ours_once();
      }
      // Timed apart from both exchanges, so neither sample includes this extra signing.
      const auto start = Clock::now();
      if (!conn::snowflake_jwt(config, vesk::now_utc())) throw std::runtime_error("token");
      tokens.push_back(micros(Clock::now() - start));
    }
    // The same request made on this thread: no hand-over to the blocking pool.
    std::vector<double> direct;
    for (int i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      // Same statement without query_scalar's hand-over, showing what the request costs alone.
      auto reply = connection.execute_statement_sync(sql);
      direct.push_back(micros(Clock::now() - start));
      if (!reply) throw std::runtime_error(reply.error().display());
    }
    // The token's parts, each on its own.
    std::vector<double> parse, fingerprint, sign;
    std::ifstream key_in(key_path);
    // The whole PEM file read into one string, parsed once per loop below.
    const std::string pem((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < calls; ++i) {
      auto start = Clock::now();
      auto key = conn::read_snowflake_private_key(pem);
      parse.push_back(micros(Clock::now() - start));
      if (!key) throw std::runtime_error(key.error().display());
      start = Clock::now();
      // Fingerprint and signature each timed on the parsed key. The fixed input "header.claims"
      // keeps the signed size the same every time.
      if (!vesk::crypto::spki_sha256_base64(*key)) throw std::runtime_error("fingerprint");
      fingerprint.push_back(micros(Clock::now() - start));
      start = Clock::now();
      if (!vesk::crypto::rs256_sign(*key, "header.claims")) throw std::runtime_error("sign");
      sign.push_back(micros(Clock::now() - start));
    }
    // Worked ratios: query_scalar 1100 us and plain 1000 us give 1.100, just at the target; a 200
    // us token gives (1100 - 200) / 1000 = 0.900 without it.
    const double ours_median = median(ours), bare_median = median(bare), token_median = median(tokens);
    // Sums are in microseconds and are divided by 1000 when printed as milliseconds.
    const double ours_total = std::accumulate(ours.begin(), ours.end(), 0.0);
    const double bare_total = std::accumulate(bare.begin(), bare.end(), 0.0);
    fmt::print("snowflake: {} calls each, interleaved\n", calls);
    fmt::print("  query_scalar          median {:8.1f} us   total {:9.1f} ms\n", ours_median, ours_total / 1000);
    fmt::print("  plain libcurl         median {:8.1f} us   total {:9.1f} ms\n", bare_median, bare_total / 1000);
    fmt::print("  the request alone     median {:8.1f} us   (execute_statement_sync on this thread)\n",
               median(direct));
    fmt::print("  token alone           median {:8.1f} us   ({:.0f}% of a query_scalar)\n", token_median,
               100 * token_median / ours_median);
    fmt::print("    of which: key parse {:.1f} us, fingerprint {:.1f} us, RS256 signature {:.1f} us\n", median(parse),
               median(fingerprint), median(sign));
    fmt::print("  ratio (medians)       {:.3f}   (target <= 1.10)\n", ours_median / bare_median);
    fmt::print("  ratio without token   {:.3f}\n", (ours_median - token_median) / bare_median);
  }
  (*runtime)->shutdown();
  // Removes the key files and the port file after the runtime is shut down.
  fs::remove_all(dir);
  return status;
}

}  // namespace snowflake_half

namespace bigquery_half {

namespace {

namespace conn = vesk::runtime::kind::connection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "ya29.bench-token";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// VESK_SOURCE_DIR is a compile-time macro here, unlike the environment lookup in the Snowflake
// half, so the build must define it.
std::filesystem::path source_root() { return VESK_SOURCE_DIR; }

// A stand-in started as a child process; its port read from a file.
struct StandIn {
  // Executor for the spawned child, so it is kept alongside it.
  std::unique_ptr<vesk::rt::Runtime> runtime;
  std::optional<vesk::process::Child> child;
  std::string url;
};

// Returns false when the runtime, the spawn or the port file fails. On a port timeout `url` is
// still assigned, but without a port, so only the return value tells success.
bool start_stand_in(StandIn& s, const std::filesystem::path& script, const std::filesystem::path& dir) {
  auto made = vesk::rt::Runtime::create({1, 1});
  if (!made) return false;
  s.runtime = std::move(*made);
  const auto port_file = (dir / "port").string();
  vesk::process::Command cmd{.program = "python3",
                             .args = {script.string(), "--token", std::string(kToken), "--port-file", port_file},
                             .stdout_mode = vesk::process::Stdio::Null,
                             .stderr_mode = vesk::process::Stdio::Inherit,
                             .on_abandon = vesk::process::OnAbandon::Kill};
  auto child = vesk::process::spawn(cmd, s.runtime->executor());
  if (!child) return false;
  s.child.emplace(std::move(*child));
  std::string port;
  // Same wait as SnowflakeStandIn: up to 400 tries of 25 ms, about 10 s.
  for (int i = 0; i < 400 && port.empty(); ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) {
      port.clear();
      std::this_thread::sleep_for(25ms);
    }
  }
  s.url = "http://127.0.0.1:" + port;
  return !port.empty();
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The same exchange by hand: one POST, the reply parsed, the first cell.
std::string plain_query(CURL* easy, const std::string& url, const std::string& body) {
  std::string reply;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, fmt::format("Authorization: Bearer {}", kToken).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  const CURLcode code = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  // Transport and parse errors come back as text in angle brackets instead of throwing, so the
  // caller's comparison with "x" turns them into a wrong answer.
  if (code != CURLE_OK) return "<" + std::string(curl_easy_strerror(code)) + ">";
  // The third argument `false` makes bad JSON yield a discarded value instead of an exception.
  const auto value = nlohmann::json::parse(reply, nullptr, false);
  if (value.is_discarded() || !value.contains("rows")) return "<bad reply>";
  // First row, first field, its "v" member.
  return value["rows"][0]["f"][0]["v"].get<std::string>();
}

}  // namespace

// BigQuery's half: returns false when the stand-in cannot be started.
bool bench_bigquery(int calls, const std::filesystem::path& dir) {
  StandIn server;
  if (!start_stand_in(server, source_root() / "tests/fakes/bigquery_server.py", dir)) {
    std::fprintf(stderr, "bigquery: the stand-in did not start\n");
    return false;
  }
  auto made = vesk::rt::Runtime::create({2, 4});
  if (!made) return false;
  auto& rt = **made;

  const conn::BigQueryConfig config{.project = "bench", .dataset = "d", .timeout = vesk::runtime::Duration::from_secs(60)};
  // The token source always returns kToken, so no token request is made in these rounds.
  conn::BigQueryConnection fixed(config, std::nullopt);
  fixed.set_endpoint(server.url);
  fixed.set_token_source([] { return conn::ConnResult<std::string>(std::string(kToken)); });

  const std::string sql = "SELECT 'x'";
  const std::string url = server.url + "/bigquery/v2/projects/bench/queries";
  // The body is built by build_query_request from the same config and SQL the connection uses,
  // then dumped compactly.
  const std::string body = vesk::dump_json(conn::build_query_request(config, sql), vesk::JsonLayout::Compact);
  CURL* easy = curl_easy_init();

  // The blocking body alone, on this thread: the client without the runtime.
  const conn::BigQueryContext context{config, std::nullopt, server.url,
                                      [] { return conn::ConnResult<std::string>(std::string(kToken)); }};
  // Each round inside one coroutine on the io threads, as an evaluation calls
  // it: query_scalar (the request on the blocking pool), then the plain
  // exchange made right there, then the blocking body alone on this thread.
  struct Rounds {
    // Per kept round: query_scalar, the plain exchange, query_sync alone, an empty run_blocking;
    // from_outside is filled later by block_on calls.
    std::vector<double> ours, plain, body_only, from_outside, hop;
    std::string failure;
  };
  // Each round stamps t0..t4 around four steps. The plain exchange and query_sync run on this io
  // thread and hold it for their duration.
  auto measure = [&]() -> boost::asio::awaitable<Rounds> {
    Rounds r;
    for (int i = 0; i < calls + 20; ++i) {  // the first 20 rounds warm up and are dropped
      auto t0 = Clock::now();
      auto got = co_await fixed.query_scalar(sql);
      auto t1 = Clock::now();
      const std::string by_hand = plain_query(easy, url, body);
      auto t2 = Clock::now();
      auto sync = conn::query_sync(context, sql);
      auto t3 = Clock::now();
      // An empty task to the blocking pool and back. For example, query_scalar 900 us, body alone
      // 800 us and hop 60 us leave about 40 us elsewhere.
      co_await vesk::rt::run_blocking([] { return 0; });
      auto t4 = Clock::now();
      if (!got || *got != "x" || by_hand != "x" || !sync) {
        // A successful but wrong answer is dumped; a failed one shows its error; the plain side
        // shows its bracketed error text.
        r.failure = fmt::format("wrong answer: {} / {}", got ? got->dump() : got.error().display(), by_hand);
        co_return r;
      }
      // Warm-up rounds are still checked for the right answer but not recorded.
      if (i < 20) continue;
      r.ours.push_back(micros(t1 - t0));
      r.plain.push_back(micros(t2 - t1));
      r.body_only.push_back(micros(t3 - t2));
      r.hop.push_back(micros(t4 - t3));
    }
    co_return r;
  };
  // The calling thread blocks until the coroutine returns its Rounds, possibly early with
  // `failure` set.
  Rounds rounds = rt.block_on(measure());
  // The same call made from a thread outside the runtime, one block_on each.
  for (int i = 0; i < calls / 4 && rounds.failure.empty(); ++i) {
    auto t0 = Clock::now();
    auto got = rt.block_on(fixed.query_scalar(sql));
    rounds.from_outside.push_back(micros(Clock::now() - t0));
    if (!got) rounds.failure = got.error().display();
  }
  // Freed only after both loops, since every round used this handle.
  curl_easy_cleanup(easy);
  if (!rounds.failure.empty()) {
    std::fprintf(stderr, "bigquery: %s\n", rounds.failure.c_str());
    return false;
  }
  const double plain = median(rounds.plain);
  fmt::print("bigquery query_scalar: median {:.0f} us; plain libcurl: median {:.0f} us; ratio {:.3f} (target <= 1.10)\n",
             median(rounds.ours), plain, median(rounds.ours) / plain);
  fmt::print("  the blocking body alone on the calling thread: median {:.0f} us (ratio {:.3f})\n",
             median(rounds.body_only), median(rounds.body_only) / plain);
  fmt::print("  one empty round trip to the blocking pool (run_blocking): median {:.0f} us\n", median(rounds.hop));
  fmt::print("  query_scalar through block_on from outside the runtime: median {:.0f} us (ratio {:.3f})\n",
             median(rounds.from_outside), median(rounds.from_outside) / plain);

  // The token's share, with the real credential source: default credentials
  // of an authorized user whose token endpoint is the stand-in's.
  const auto home = dir / "home";
  std::filesystem::create_directories(home / ".config/gcloud");
  std::ofstream(home / ".config/gcloud/application_default_credentials.json")
      << nlohmann::json{{"type", "authorized_user"}, {"client_id", "c"}, {"client_secret", "s"},
                        {"refresh_token", "r"}, {"token_uri", server.url + "/token"}}
             .dump();
  ::setenv("HOME", home.c_str(), 1);
  conn::BigQueryConnection real(config, std::nullopt);
  real.set_endpoint(server.url);
  std::vector<double> whole, token;
  // calls / 2 + 10 rounds with the first 10 dropped: 400 calls give 210 rounds and 200 samples.
  for (int i = 0; i < calls / 2 + 10; ++i) {
    auto t0 = Clock::now();
    auto got = rt.block_on(real.query_scalar(sql));
    auto t1 = Clock::now();
    // An access_token call timed on its own right after each query_scalar and taken as the token's
    // share. For example, 300 us of a 1000 us whole gives 30%.
    auto tok = real.access_token();
    auto t2 = Clock::now();
    if (!got || !tok) {
      // Shows the query's error when it failed, otherwise the token's.
      std::fprintf(stderr, "bigquery: %s\n", got ? tok.error().display().c_str() : got.error().display().c_str());
      return false;
    }
    if (i < 10) continue;
    whole.push_back(micros(t1 - t0));
    token.push_back(micros(t2 - t1));
  }
  fmt::print("bigquery with a token request each: median {:.0f} us, of which the token {:.0f} us ({:.0f}%)\n",
             median(whole), median(token), 100 * median(token) / median(whole));
  return true;
}

}  // namespace bigquery_half

namespace queue_half {

namespace {

namespace conn = vesk::runtime::kind::connection;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "ya29.bench-token";

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The index is floor(q * n), clamped to n - 1. With n = 200: q 0.5 gives 100, q 0.99 gives 198,
// and q 1.0 gives 200, clamped to 199, the maximum. Empty gives 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Linux only: reads the "Threads:" line of /proc/self/status. atoi starts after the 8 characters
// of the label and skips the spaces before the count. Returns 0 if the line is missing.
unsigned threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return static_cast<unsigned>(std::atoi(line.c_str() + 8));
  return 0;
}

unsigned descriptors_now() {
  unsigned n = 0;
  // One count per entry in /proc/self/fd, i.e. descriptors open at the moment of the call.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Short blocking work as serve does it: a small state file written, then renamed into place.
void write_state_file(const fs::path& dir, int n) {
  // The number n gives each probe its own temp file. rename then replaces state.json in one step,
  // since both sit in the same directory.
  const fs::path temp = dir / fmt::format("state-{}.tmp", n);
  std::ofstream(temp) << std::string(512, 'x');
  fs::rename(temp, dir / "state.json");
}

struct Figures {
  double seconds = 0;
  std::vector<double> probe_ms;  // each short blocking call's wait, call to return
  // Highest values seen over all probes, not at the end.
  unsigned peak_threads = 0;
  unsigned peak_descriptors = 0;
  int failures = 0;
  std::string first_failure;
};

// `requests` query_scalar calls at once through the connection, while one
// coroutine does short blocking work every 20 ms until they have all ended.
Figures through_connection(vesk::rt::Runtime& rt, const std::string& url, int requests, const fs::path& dir) {
  const conn::BigQueryConfig config{.project = "bench", .dataset = "d", .timeout = vesk::runtime::Duration::from_secs(600)};
  conn::BigQueryConnection connection(config, std::nullopt);
  connection.set_endpoint(url);
  connection.set_token_source([] { return conn::ConnResult<std::string>(std::string(kToken)); });
  auto batch = [&]() -> boost::asio::awaitable<Figures> {
    Figures f;
    const auto ex = co_await boost::asio::this_coro::executor;
    // The shared state is held through shared_ptr, and each detached task copies these pointers.
    auto left = std::make_shared<std::atomic<int>>(requests);
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto first_failure = std::make_shared<std::string>();
    auto failure_mu = std::make_shared<std::mutex>();
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      boost::asio::co_spawn(
          vesk::rt::spawn_executor(ex),
          [&connection, left, failures, first_failure, failure_mu]() -> boost::asio::awaitable<void> {
            auto got = co_await connection.query_scalar("SELECT 'x'");
            if (!got || *got != "x") {
              std::lock_guard lock(*failure_mu);
              // fetch_add returns the old count, so only the failure that finds 0 writes the
              // message. The mutex guards the string against tasks on other threads.
              if (failures->fetch_add(1) == 0) *first_failure = got ? got->dump() : got.error().display();
            }
            // Decremented on success and failure alike, so failed requests still let the probe
            // loop end.
            left->fetch_sub(1);
          },
          boost::asio::detached);
    }
    boost::asio::steady_timer timer(ex);
    // Each probe's time includes any wait for a free blocking thread. The loop notices `left`
    // reaching 0 only at its next check, so `seconds` may include up to one probe plus 20 ms
    // beyond the last reply.
    for (int n = 0; left->load() > 0; ++n) {
      const auto t0 = Clock::now();
      co_await vesk::rt::run_blocking([&dir, n] { write_state_file(dir, n); });
      f.probe_ms.push_back(millis(Clock::now() - t0));
      f.peak_threads = std::max(f.peak_threads, threads_now());
      f.peak_descriptors = std::max(f.peak_descriptors, descriptors_now());
      timer.expires_after(20ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Measured from before the first spawn.
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.failures = failures->load();
    f.first_failure = *first_failure;
    co_return f;
  };
  return rt.block_on(batch());
}

// Takes the reply and drops it; returning the full count keeps libcurl from ending the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same exchanges, all at once, driven by this one thread through one multi handle.
double one_thread_for_all(const std::string& url, int requests, int& failures) {
  // Same request body as the connection sends.
  const std::string body = vesk::dump_json(
      conn::build_query_request({.project = "bench", .dataset = "d"}, "SELECT 'x'"), vesk::JsonLayout::Compact);
  // One header list shared by every easy handle. It is freed only after all handles are cleaned
  // up.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, fmt::format("Authorization: Bearer {}", kToken).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  // The clock starts before the handles are made, so their setup counts in the batch time.
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    CURL* easy = curl_easy_init();
    // libcurl copies string options such as the URL, so the temporary is fine. The body it keeps
    // by pointer lives until the function returns.
    curl_easy_setopt(easy, CURLOPT_URL, (url + "/bigquery/v2/projects/bench/queries").c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 600000L);
    curl_multi_add_handle(multi, easy);
    easies.push_back(easy);
  }
  // Starts at `requests` so the loop is entered; curl_multi_perform then sets it to the transfers
  // still running.
  int running = requests;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Drains every completion message. A finished transfer counts as failed on a transport error
    // or any status other than 200.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (m->msg == CURLMSG_DONE && (m->data.result != CURLE_OK || status != 200)) ++failures;
    }
    // Waits up to 100 ms for socket activity instead of spinning.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Each handle is removed from the multi handle before it is cleaned up, after the clock has
  // stopped.
  for (CURL* easy : easies) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return seconds;
}

void post_control(const std::string& url, const std::string& body) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, (url + "/_control/config").c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

}  // namespace

bool bench_queue(int requests, double delay, const fs::path& dir) {
  // A descriptor per request in flight, for the one-thread variant.
  rlimit limit{};
  // Lifts the soft descriptor limit to the hard one; if that fails, the run goes on under the old
  // limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  bigquery_half::StandIn server;
  if (!bigquery_half::start_stand_in(server, bigquery_half::source_root() / "tests/fakes/bigquery_server.py", dir)) {
    std::fprintf(stderr, "queue: the stand-in did not start\n");
    return false;
  }
  // The braces are doubled to escape them in fmt, so a delay of 1.5 gives {"delay": 1.5}.
  post_control(server.url, fmt::format(R"({{"delay": {}}})", delay));
  fmt::print("queue: {} BigQuery queries at once, each answered after {} s\n", requests, delay);
  fmt::print("  {:<34} {:>8} {:>11} {:>11} {:>11} {:>8} {:>6}\n", "variant", "batch s", "file p50 ms",
             "file p99 ms", "file max ms", "threads", "fds");
  struct Variant {
    std::string name;
    vesk::rt::RuntimeOptions options;
  };
  // The labels give blocking threads as turns plus 16 in each row.
  std::vector<Variant> variants{
      {"48 turns, 64 threads", {.blocking_threads = 64, .request_turns = 48}},
      {"defaults (64 turns, 80 threads)", {}},
      {"128 turns, 144 threads", {.blocking_threads = 144, .request_turns = 128}},
      {"256 turns, 272 threads", {.blocking_threads = 272, .request_turns = 256}},
  };
  for (const Variant& v : variants) {
    // A fresh runtime per variant, shut down before the next is made, because the thread and
    // descriptor counts cover the whole process.
    auto made = vesk::rt::Runtime::create(v.options);
    if (!made) return false;
    const Figures f = through_connection(**made, server.url, requests, dir);
    (*made)->shutdown();
    if (f.failures > 0) std::fprintf(stderr, "  %s: %d failed, first: %s\n", v.name.c_str(), f.failures,
                                     f.first_failure.c_str());
    fmt::print("  {:<34} {:>8.2f} {:>11.2f} {:>11.2f} {:>11.2f} {:>8} {:>6}\n", v.name, f.seconds,
               quantile(f.probe_ms, 0.5), quantile(f.probe_ms, 0.99), quantile(f.probe_ms, 1.0), f.peak_threads,
               f.peak_descriptors);
  }
  int failures = 0;
  // Runs last, after every runtime is shut down; the failure count comes back through the
  // reference.
  const double seconds = one_thread_for_all(server.url, requests, failures);
  fmt::print("  {:<34} {:>8.2f}   ({} failed)\n", "one thread, one multi handle", seconds, failures);
  return true;
}

}  // namespace queue_half

int main(int argc, char** argv) {
  // Queue mode: at least 1 request, default 2000. The delay defaults to 1.0 s, and text that atof
  // cannot read gives 0.
  if (argc > 1 && std::string_view(argv[1]) == "queue") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    const double delay = argc > 3 ? std::atof(argv[3]) : 1.0;
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/warehouse_http_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir(pattern);
    const bool ok = queue_half::bench_queue(requests, delay, dir);
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing.
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
  }
  // At least 20 calls, default 400; a non-numeric argument reads as 0 and becomes 20. Any second
  // argument other than snowflake or bigquery runs neither half.
  const int calls = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
  const std::string only = argc > 2 ? argv[2] : "";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  try {
    // An exception from the Snowflake half is caught here, reported, and turned into exit status
    // 1, and the BigQuery half still runs.
    if (only.empty() || only == "snowflake") status |= snowflake_half::bench_snowflake(calls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "warehouse_http_bench: snowflake: %s\n", e.what());
    status = 1;
  }
  if (only.empty() || only == "bigquery") {
    char pattern[] = "/tmp/warehouse_http_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir(pattern);
    // The BigQuery half gets its own subdirectory for the port file and temporary HOME; all of it
    // is removed afterwards.
    std::filesystem::create_directories(dir / "bigquery");
    if (!bigquery_half::bench_bigquery(calls, dir / "bigquery")) status = 1;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return status;
}
