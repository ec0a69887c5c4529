// query_scalar on the HTTP warehouses against the same exchange written in
// plain libcurl with a precomputed token, each warehouse against its local
// stand-in (tests/fakes/), interleaved in rounds so that drift of the machine
// hits both sides alike; one run.
//
//   warehouse_http_bench [calls]
//
// BigQuery: `calls` rounds of (query_scalar with a fixed token source; one
// POST to jobs.query by hand, the reply parsed and its first cell taken). The
// ratio of the medians is the cost of the connection around one request
// (target: at most 1.10). Then the token request's share of a whole
// query_scalar with the real credential source (an authorized-user file in a
// temporary HOME whose token endpoint is the stand-in's).
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/kind/connection/bigquery.hpp"
#include "support/async.hpp"
#include "support/http.hpp"
#include "support/json_tree.hpp"
#include "support/process.hpp"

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

std::filesystem::path source_root() { return VESK_SOURCE_DIR; }

// A stand-in started as a child process; its port read from a file.
struct StandIn {
  std::unique_ptr<vesk::rt::Runtime> runtime;
  std::optional<vesk::process::Child> child;
  std::string url;
};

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
  if (code != CURLE_OK) return "<" + std::string(curl_easy_strerror(code)) + ">";
  const auto value = nlohmann::json::parse(reply, nullptr, false);
  if (value.is_discarded() || !value.contains("rows")) return "<bad reply>";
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
  conn::BigQueryConnection fixed(config, std::nullopt);
  fixed.set_endpoint(server.url);
  fixed.set_token_source([] { return conn::ConnResult<std::string>(std::string(kToken)); });

  const std::string sql = "SELECT 'x'";
  const std::string url = server.url + "/bigquery/v2/projects/bench/queries";
  const std::string body = vesk::dump_json(conn::build_query_request(config, sql), vesk::JsonLayout::Compact);
  CURL* easy = curl_easy_init();

  // The blocking body alone, on this thread: the client without the runtime.
  const conn::BigQueryContext context{config, std::nullopt, server.url,
                                      [] { return conn::ConnResult<std::string>(std::string(kToken)); }};
  // Each round inside one coroutine on the io threads, as an evaluation calls
  // it: query_scalar (the request on the blocking pool), then the plain
  // exchange made right there, then the blocking body alone on this thread.
  struct Rounds {
    std::vector<double> ours, plain, body_only, from_outside, hop;
    std::string failure;
  };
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
      co_await vesk::rt::run_blocking([] { return 0; });
      auto t4 = Clock::now();
      if (!got || *got != "x" || by_hand != "x" || !sync) {
        r.failure = fmt::format("wrong answer: {} / {}", got ? got->dump() : got.error().display(), by_hand);
        co_return r;
      }
      if (i < 20) continue;
      r.ours.push_back(micros(t1 - t0));
      r.plain.push_back(micros(t2 - t1));
      r.body_only.push_back(micros(t3 - t2));
      r.hop.push_back(micros(t4 - t3));
    }
    co_return r;
  };
  Rounds rounds = rt.block_on(measure());
  // The same call made from a thread outside the runtime, one block_on each.
  for (int i = 0; i < calls / 4 && rounds.failure.empty(); ++i) {
    auto t0 = Clock::now();
    auto got = rt.block_on(fixed.query_scalar(sql));
    rounds.from_outside.push_back(micros(Clock::now() - t0));
    if (!got) rounds.failure = got.error().display();
  }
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
  for (int i = 0; i < calls / 2 + 10; ++i) {
    auto t0 = Clock::now();
    auto got = rt.block_on(real.query_scalar(sql));
    auto t1 = Clock::now();
    auto tok = real.access_token();
    auto t2 = Clock::now();
    if (!got || !tok) {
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

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
  char pattern[] = "/tmp/warehouse_http_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir(pattern);
  std::filesystem::create_directories(dir / "bigquery");
  const bool ok = bench_bigquery(calls, dir / "bigquery");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
