// What finding the children of an executor (process::Children::of, done by
// every spawn, wait_for_room and try_take_room) costs next to a start: the
// lookup on a runtime given its own Children, on one given none, and from
// several threads at once, against running `true` through process::run.
//   children_lookup_bench [lookups] [children]   (default 1000000 500)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double ns_per_lookup(const asio::any_io_executor& ex, long n, int threads) {
  std::vector<std::thread> running;
  std::atomic<long> sink{0};
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&] {
      long local = 0;
      for (long i = 0; i < n; ++i) local += vesk::process::Children::of(ex).pidfd() ? 1 : 0;
      sink += local;
    });
  for (auto& t : running) t.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (sink.load() != n * threads) std::exit(2);
  return ns / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const long lookups = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int children = argc > 2 ? std::atoi(argv[2]) : 500;
  vesk::process::Children own;
  auto given = vesk::rt::Runtime::create({.workers = 2, .children = &own});
  auto plain = vesk::rt::Runtime::create({.workers = 2});
  if (!given || !plain) return 1;
  const auto given_ex = (*given)->executor();
  const auto plain_ex = (*plain)->executor();
  std::printf("lookup, runtime given its own children: %6.1f ns\n", ns_per_lookup(given_ex, lookups, 1));
  std::printf("lookup, runtime given none:             %6.1f ns\n", ns_per_lookup(plain_ex, lookups, 1));
  std::printf("lookup, own children, 4 threads at once: %6.1f ns per thread's lookup\n",
              ns_per_lookup(given_ex, lookups / 4, 4));
  const auto start = Clock::now();
  for (int i = 0; i < children; ++i) {
    auto out = (*given)->block_on(vesk::process::run(vesk::process::Command{.program = "true"}));
    if (!out) return 3;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / children;
  std::printf("process::run of `true`, one at a time:  %6.1f us per child\n", us);
  return 0;
}
