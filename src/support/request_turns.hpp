// Turns for the requests a runtime sends to peers that may take long to
// answer: a warehouse's statements, polls and loads.
//
// Such a request holds a blocking-pool thread (and a connection) for its
// whole exchange, a second or a minute. At most `turns` of them do at once,
// fewer than the pool has threads, so the short blocking work that goes on
// meanwhile (log rows, state files, locks, readiness) always finds a thread
// instead of queueing behind thousands of requests, and the process keeps
// no more connections open to its warehouses than that. Requests take their
// turns first come, first served.
//
// The wait for a turn is this process's own queueing. The clocks handed to
// run_request stand still from the moment the request queues until a pool
// thread starts it, so a time-out counts from the send; a cancelled wait
// leaves the line at once and its request is never sent; and a wait longer
// than the waiter's own time-out logs WARN "waiting for a warehouse
// request's turn" (`asset`, `waiting`, `turns`) once per asset while
// requests keep waiting.
//
//   auto reply = co_await rt::run_request([context, sql] { return query_sync(*context, sql); },
//                                         {condition_clock, statement_clock});
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async.hpp"
#include "support/async_semaphore.hpp"
#include "support/run_clock.hpp"

namespace vesk::rt {

class RequestTurns {
 public:
  // `turns` of at least 1; `ex` runs the completions of the waits.
  RequestTurns(asio::any_io_executor ex, std::size_t turns);
  RequestTurns(const RequestTurns&) = delete;
  RequestTurns& operator=(const RequestTurns&) = delete;

  std::size_t turns() const { return turns_; }

  // A turn: at once when one is free, else first come, first served. The
  // wait ends at its cancellation (operation_aborted).
  asio::awaitable<AsyncSemaphore::Permit> take();

  // How many requests wait for a turn now.
  std::size_t waiting() const;

  // True the first time `asset` is named since requests last stopped
  // waiting: its long wait is logged once.
  bool first_warning(const std::string& asset);

 private:
  friend class RequestLine;
  void enter();
  void leave();

  const std::size_t turns_;
  AsyncSemaphore semaphore_;
  mutable std::mutex mu_;
  std::size_t waiting_ = 0;       // under mu_
  std::set<std::string> warned_;  // under mu_; emptied when none waits
};

// While one lives, its request counts as waiting for a turn.
class RequestLine {
 public:
  explicit RequestLine(RequestTurns& turns) : turns_(turns) { turns_.enter(); }
  ~RequestLine() { turns_.leave(); }
  RequestLine(const RequestLine&) = delete;
  RequestLine& operator=(const RequestLine&) = delete;

 private:
  RequestTurns& turns_;
};

// The turns of the runtime `ex` belongs to; an executor of no runtime (a bare
// io_context in a test) gets the shared runtime's, and null when that cannot
// be created.
RequestTurns* request_turns_of(const asio::any_io_executor& ex);

namespace detail {

inline constexpr std::string_view kRequestTarget = "vesk_core::support::request_turns";

// A request between its queueing and its start on a pool thread: the clocks
// that stand still meanwhile.
class RequestStart {
 public:
  explicit RequestStart(const std::vector<std::shared_ptr<RunClock>>& clocks) {
    for (const auto& clock : clocks)
      if (clock) queued_.emplace_back(clock);
  }
  // On the pool thread, as the request starts: the clocks run again. False
  // when the request was given up meanwhile: it is not sent.
  bool begin() {
    std::lock_guard lock(mu_);
    started_ = true;
    queued_.clear();
    return !work_aborted();
  }
  // The waiter is gone: its clocks are no longer held still.
  void end() {
    std::lock_guard lock(mu_);
    queued_.clear();
  }
  bool started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  bool started_ = false;              // under mu_
  std::deque<RunClock::Queued> queued_;  // under mu_
};

void warn_waiting(RequestTurns& turns, const std::string& asset);

// Logs the wait once it has lasted `patience` without the request starting,
// then waits until cancelled (the request ended).
inline asio::awaitable<void> warn_when_late(RequestTurns& turns, std::shared_ptr<RequestStart> start,
                                            std::string asset, std::chrono::nanoseconds patience) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(patience);
  co_await timer.async_wait(asio::use_awaitable);
  if (!start->started()) warn_waiting(turns, asset);
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace detail

// Runs `body` on the blocking pool in its turn (see RequestTurns) and
// resumes with its result, as spawn_blocking with OnAbandon::GiveUp: a caller
// that stops waiting gives the request up, which ends its transfer, and one
// still waiting for its turn is never sent. `clocks` (null ones skipped)
// stand still until the body starts; the first that names an asset is the
// waiter whose long wait is logged. Without any turns (no runtime at all)
// the body runs as run_blocking runs it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_request(F body, std::vector<std::shared_ptr<RunClock>> clocks = {}) {
  using namespace asio::experimental::awaitable_operators;
  using R = std::invoke_result_t<F&>;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  RequestTurns* turns = request_turns_of(ex);
  BlockingPool* pool = blocking_pool_of(ex);
  if (turns == nullptr || pool == nullptr) co_return co_await run_blocking(std::move(body), OnAbandon::GiveUp);

  auto start = std::make_shared<detail::RequestStart>(clocks);
  struct Ended {
    std::shared_ptr<detail::RequestStart> start;
    ~Ended() { start->end(); }
  };
  const Ended ended{start};
  std::optional<R> value;
  std::exception_ptr failure;
  // The turn and the exchange; a failure is carried out as a value, so that
  // the race below ends with this side whatever happens.
  auto send = [&]() -> asio::awaitable<void> {
    try {
      std::optional<AsyncSemaphore::Permit> turn;
      {
        const RequestLine line(*turns);
        turn.emplace(co_await turns->take());
      }
      // The turn is held until the body has ended on the pool, also when
      // nobody waits for it any more.
      auto ran = co_await spawn_blocking(
          *pool,
          [start, held = std::move(*turn), body = std::move(body)]() mutable -> std::optional<R> {
            if (!start->begin()) return std::nullopt;
            return std::optional<R>(body());
          },
          OnAbandon::GiveUp, BlockingPool::Hold::Long);
      // Given up before it started: only a caller that stopped waiting gives
      // a request up, and such a caller is not resumed here.
      if (!ran) throw boost::system::system_error(asio::error::operation_aborted);
      value.emplace(std::move(*ran));
    } catch (...) {
      failure = std::current_exception();
    }
  };
  const RunClock* waiter = nullptr;
  for (const auto& clock : clocks)
    if (clock && !clock->asset().empty()) {
      waiter = clock.get();
      break;
    }
  if (waiter == nullptr || waiter->limit() >= kNeverFires) {
    co_await send();
  } else {
    co_await (send() || detail::warn_when_late(*turns, start, waiter->asset(), waiter->limit()));
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace vesk::rt
