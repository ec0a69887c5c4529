// Cancelling N tasks that wait on an AsyncSemaphore whose permits are all
// out, each on its own strand, as serve's stop cancels the evaluations that
// wait for a place: the time from the first cancellation to the last task's
// end.
//   semaphore_cancel_bench [N ...]   (default 1000 5000 10000 20000)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "support/async.hpp"

namespace {

namespace asio = boost::asio;
using vesk::rt::AsyncSemaphore;

asio::awaitable<void> wait_for_permit(std::shared_ptr<AsyncSemaphore> permits, std::shared_ptr<std::atomic<int>> asked) {
  ++*asked;
  auto permit = co_await permits->acquire();
}

asio::awaitable<double> cancel_waiters(int n) {
  const auto ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<AsyncSemaphore>(ex, 1);
  auto held = co_await permits->acquire();
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto all_ended = std::make_shared<vesk::rt::Signal>(ex, 1);
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<asio::cancellation_signal>>> tasks;
  tasks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto strand = vesk::rt::spawn_executor(ex);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, wait_for_permit(permits, asked),
                   asio::bind_cancellation_slot(cancel->slot(), [n, ended, all_ended, cancel](std::exception_ptr) {
                     if (++*ended == n) all_ended->try_send(boost::system::error_code{});
                   }));
    tasks.emplace_back(strand, std::move(cancel));
  }
  // Every task has asked, and then some time to be queued.
  asio::steady_timer pause(ex);
  while (asked->load() < n) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  pause.expires_after(std::chrono::milliseconds(200));
  co_await pause.async_wait(asio::use_awaitable);

  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& [strand, cancel] : tasks)
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  co_await all_ended->async_receive(asio::use_awaitable);
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 5000, 10000, 20000};
  auto runtime = vesk::rt::Runtime::create({.workers = 4});
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().display().c_str());
    return 1;
  }
  for (const int n : sizes) {
    const double s = (*runtime)->block_on(cancel_waiters(n));
    std::printf("%6d waiters cancelled: %.3f s (%.2f us per waiter)\n", n, s, s * 1e6 / n);
  }
}
