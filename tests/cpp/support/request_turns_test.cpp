#include "support/request_turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "support/eventually.hpp"
#include "support/run_clock.hpp"
#include "support/test_sinks.hpp"

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make(unsigned turns, unsigned blocking) {
  auto rt = Runtime::create({.workers = 2, .blocking_threads = blocking, .request_turns = turns});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Starts `op` on the runtime; its result comes in the future.
template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> op) {
  return asio::co_spawn(spawn_executor(rt.executor()), std::move(op), asio::use_future);
}

// A request that holds its turn until `release` is set.
asio::awaitable<int> holding(std::shared_ptr<std::atomic<bool>> release) {
  co_return co_await run_request([release] {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return 0;
  });
}

// Sets its flag as it ends, so that nothing the test holds is left waiting.
struct Releaser {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~Releaser() { flag->store(true); }
};

TEST(RequestTurns, AtMostTheTurnsSendAtOnceAndEveryRequestIsSent) {
  auto rt = make(3, 8);
  EXPECT_EQ(rt->request_turns().turns(), 3u);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<int>> done;
  for (int i = 0; i < 12; ++i)
    done.push_back(start(*rt, run_request([running, most, i] {
                           const int now = ++*running;
                           int seen = most->load();
                           while (now > seen && !most->compare_exchange_weak(seen, now)) {
                           }
                           std::this_thread::sleep_for(50ms);
                           --*running;
                           return i;
                         })));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(done[i].get(), i);
  EXPECT_EQ(most->load(), 3);
  EXPECT_EQ(rt->request_turns().waiting(), 0u);
}

// The only turn held for 800 ms: a request whose clock allows it 300 ms
// waits for the turn without that wait counting, and its own run then counts
// from its start.
struct TurnCase {
  std::chrono::milliseconds run;
  bool times_out;
};

class TurnWait : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnWait, TheWaitStandsTheClockStill) {
  auto rt = make(1, 4);
  Releaser holder;
  auto held = start(*rt, holding(holder.flag));
  std::this_thread::sleep_for(50ms);  // the holder has its turn
  const auto run = GetParam().run;
  auto clock = std::make_shared<RunClock>("a", 300ms);
  auto raced = start(*rt, with_run_timeout(run_request(
                                               [run] {
                                                 std::this_thread::sleep_for(run);
                                                 return 7;
                                               },
                                               {clock}),
                                           clock));
  std::this_thread::sleep_for(800ms);
  holder.flag->store(true);
  const std::optional<int> got = raced.get();
  EXPECT_EQ(!got.has_value(), GetParam().times_out);
  if (got) EXPECT_EQ(*got, 7);
  EXPECT_EQ(held.get(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TurnWait,
                         ::testing::Values(TurnCase{20ms, false},  // 820 ms after it queued
                                           TurnCase{1500ms, true}));

TEST(RequestTurns, ARequestGivenUpWhileItWaitsIsNeverSent) {
  auto rt = make(1, 4);
  Releaser holder;
  auto held = start(*rt, holding(holder.flag));
  std::this_thread::sleep_for(50ms);
  auto sent = std::make_shared<std::atomic<bool>>(false);
  // The caller stops waiting after 100 ms, long before the turn comes.
  auto given_up = start(*rt, with_timeout(run_request([sent] {
                                            sent->store(true);
                                            return 1;
                                          }),
                                          100ms));
  EXPECT_FALSE(given_up.get().has_value());
  EXPECT_EQ(rt->request_turns().waiting(), 0u);  // it left the line at once
  holder.flag->store(true);
  EXPECT_EQ(held.get(), 0);
  // The turn that came free goes to nobody: a later request takes it at once.
  auto next = start(*rt, run_request([] { return 2; }));
  EXPECT_EQ(next.get(), 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent->load());
}

TEST(RequestTurns, ShortBlockingWorkNeverWaitsBehindRequests) {
  // Ten requests that never end by themselves, on a pool of four threads of
  // which they may hold three: a file's write still gets the fourth.
  auto rt = make(3, 4);
  Releaser holders;
  std::vector<std::future<int>> held;
  for (int i = 0; i < 10; ++i) held.push_back(start(*rt, holding(holders.flag)));
  ASSERT_TRUE(vesk::testing::eventually([&] { return rt->request_turns().waiting() == 7; }));
  auto write = start(*rt, with_timeout(run_blocking([] { return 42; }), 10s));
  const std::optional<int> wrote = write.get();
  ASSERT_TRUE(wrote.has_value()) << "the short work waited behind the requests";
  EXPECT_EQ(*wrote, 42);
  holders.flag->store(true);
  for (auto& h : held) EXPECT_EQ(h.get(), 0);
}

// Records the warnings of the requests' turns.
class TurnWarnings final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::Warn && target == "vesk_core::support::request_turns";
  }
  void write(log::Level, std::string_view, std::string_view message, const log::Fields& fields) override {
    if (message != "waiting for a warehouse request's turn") return;
    std::lock_guard lock(mu);
    std::map<std::string, std::string> named;
    for (const auto& f : fields) named[f.name] = f.value;
    seen.push_back(std::move(named));
  }
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> seen;
};

TEST(RequestTurns, AWaitLongerThanTheWaitersTimeOutIsLoggedOncePerAsset) {
  static TurnWarnings sink;
  static const bool installed = vesk::testing::add_test_sink(&sink);
  if (!installed) GTEST_SKIP() << "another log sink is installed";
  {
    std::lock_guard lock(sink.mu);
    sink.seen.clear();
  }
  auto rt = make(1, 4);
  Releaser holder;
  auto held = start(*rt, holding(holder.flag));
  std::this_thread::sleep_for(50ms);
  // Two requests of "a" and one of "b" wait 600 ms with 100 ms time-outs;
  // "c" waits as long with a time-out of a minute.
  std::vector<std::future<std::optional<int>>> waiting;
  for (const auto& [asset, limit] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
           {"a", 100ms}, {"a", 100ms}, {"b", 100ms}, {"c", 60s}}) {
    auto clock = std::make_shared<RunClock>(asset, limit);
    waiting.push_back(start(*rt, with_run_timeout(run_request([] { return 1; }, {clock}), clock)));
  }
  std::this_thread::sleep_for(600ms);
  holder.flag->store(true);
  for (auto& w : waiting) EXPECT_EQ(w.get(), std::optional<int>(1));
  EXPECT_EQ(held.get(), 0);
  std::lock_guard lock(sink.mu);
  std::map<std::string, int> per_asset;
  for (const auto& seen : sink.seen) {
    ++per_asset[seen.at("asset")];
    EXPECT_EQ(seen.at("turns"), "1");
    EXPECT_GE(std::stoi(seen.at("waiting")), 1);
  }
  EXPECT_EQ(per_asset, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

}  // namespace
}  // namespace vesk::rt
