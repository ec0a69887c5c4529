// The async runtimes: an io_context driven by N worker threads plus a bounded
// blocking pool. There are two, each obtained one way: the module-wide one
// (`shared_runtime`, created on first use, never shut down, made anew in a
// forked child) and a fresh one per call (`call_runtime`), which the call
// shuts down before it returns.
//
// Io threads only run coroutines; anything that blocks (files, SQLite, HTTP)
// goes to the blocking pool through `run_blocking`, and the blocking helpers
// of storage and the log database check that they are not on an io thread
// (`assert_not_io_thread`, active in debug and sanitizer builds).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "support/async_semaphore.hpp"
#include "support/blocking_pool.hpp"
#include "support/channel.hpp"
#include "support/fault.hpp"
#include "support/io_error.hpp"
#include "support/thread_start.hpp"

namespace vesk::process {
class Children;
}

namespace vesk::rt {

namespace asio = boost::asio;

class RequestTurns;

// The executor a new top-level coroutine is spawned on: a strand of `ex`.
// Operations a coroutine runs side by side (`&&`, `||`) are spawned on its
// executor, and their completion and cancellation handling must never run
// on two threads at once; with several workers only a strand ensures that.
// Separate top-level coroutines still run in parallel, each on its strand.
// `ex` may itself be a coroutine's strand: the new strand is made on the
// io_context underneath, so that coroutines spawned from one coroutine do not
// all end up serialised on their parent's strand.
asio::any_io_executor spawn_executor(const asio::any_io_executor& ex);

// `body`, started only once the thread that spawned it has let go. A task
// spawned on a fresh strand from an io thread runs there and then until its
// first wait, so a loop spawning many tasks (a controller handing out a
// burst of due evaluations) would run their first steps, a child's fork and
// exec among them, one after another on its own thread. Wrapped in this,
// each task starts on whichever io thread is free.
template <class T>
asio::awaitable<T> started_later(asio::awaitable<T> body) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await std::move(body);
}

// Asked while a call blocks on a runtime: true stops the call (the host was
// interrupted). Runs on the blocking thread.
using InterruptCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds kInterruptPoll{100};

// True while an interrupted call unwinds: a child process abandoned then is
// killed, whatever its command asked for on an ordinary abandon.
bool interrupting();

namespace detail {
// Marks the unwinding of an interrupted call (see interrupting()).
void set_interrupting(bool on);
}  // namespace detail

// Blocking work that can give up early asks `work_aborted()` while it runs
// (an HTTP transfer does, between its reads and writes). While a scope lives
// on a thread, the answer there is true once its flag is set; scopes nest and
// any set flag counts. A scope may also carry an `abandoned` flag, set once
// nobody waits for the work's result any more (see work_abandoned).
class AbortScope {
 public:
  explicit AbortScope(const std::atomic<bool>* flag, const std::atomic<bool>* abandoned = nullptr);
  ~AbortScope();
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

 private:
  const std::atomic<bool>* flag_;
  const std::atomic<bool>* abandoned_;
  const AbortScope* outer_;
  friend bool work_aborted();
  friend bool work_abandoned();
};

// True when the work running on this thread has been given up (see AbortScope).
bool work_aborted();

// True when nobody waits any more for the result of the work running on this
// thread: it was given up (work_aborted), or the coroutine that awaited it
// stopped waiting (its time-out ran out, or it was cancelled). Work that only
// waits for something outside (a pipe whose writer is silent) asks this and
// ends; work with effects of its own asks work_aborted instead and runs on.
bool work_abandoned();

namespace detail {

// What a task run for a blocking caller ends with, and the caller's wait for
// it. Made before the task is spawned, so that handing the outcome over
// allocates nothing: an io thread that has run out of memory still ends the
// caller's wait. The cancellation signal that stops the task lives here too,
// as long as the task's handler, which holds it.
template <class T>
class Outcome {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  asio::cancellation_signal cancel;

  void settle(std::exception_ptr error, std::optional<Value> value) noexcept {
    {
      std::lock_guard lock(mu_);
      error_ = std::move(error);
      value_ = std::move(value);
      done_ = true;
    }
    cv_.notify_all();
  }
  // The handler went without being called: the task's frames were dropped
  // because an allocation inside asio failed.
  void lose() noexcept {
    {
      std::lock_guard lock(mu_);
      lost_ = true;
      done_ = true;
    }
    cv_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  // True once settled.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

  // Once settled: the value, or what the task threw, or std::bad_alloc for a
  // task lost.
  T take() {
    std::lock_guard lock(mu_);
    if (lost_) throw std::bad_alloc();
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool lost_ = false;
  std::exception_ptr error_;
  std::optional<Value> value_;
};

// The completion handler of such a task: it settles the outcome, or, when
// destroyed without having been called, marks the task lost.
template <class T>
class HandOver {
 public:
  explicit HandOver(std::shared_ptr<Outcome<T>> outcome) : outcome_(std::move(outcome)) {}
  HandOver(HandOver&& other) noexcept = default;
  HandOver& operator=(HandOver&&) = delete;
  ~HandOver() {
    if (outcome_) outcome_->lose();
  }

  void operator()(std::exception_ptr error) requires std::is_void_v<T> {
    std::exchange(outcome_, nullptr)->settle(std::move(error), std::monostate{});
  }
  template <class V>
  void operator()(std::exception_ptr error, V&& value) requires(!std::is_void_v<T>) {
    auto outcome = std::exchange(outcome_, nullptr);
    if (error) outcome->settle(std::move(error), std::nullopt);
    else outcome->settle(nullptr, std::optional<T>(std::forward<V>(value)));
  }

 private:
  std::shared_ptr<Outcome<T>> outcome_;
};

}  // namespace detail

struct RuntimeOptions {
  unsigned workers = 0;           // 0: one per processor
  unsigned blocking_threads = 0;  // 0: the default bound (kBlockingThreads)
  // Blocking threads started as soon as work finds none free; beyond them a
  // thread starts only for work that keeps waiting (see BlockingPool).
  unsigned eager_blocking_threads = 0;  // 0: one per processor
  // How many requests to peers that may take long (warehouses) hold pool
  // threads at once (see RequestTurns); 0: the default, kRequestTurns. At
  // most the pool's bound less one.
  unsigned request_turns = 0;
  // The children started on this runtime's executors (their room, the keeper
  // of their groups); it must outlive the runtime. Null: the process's own.
  process::Children* children = nullptr;
};

// How many requests to peers that may take long (warehouses) hold blocking
// threads at once, by default (see RequestTurns).
inline constexpr unsigned kRequestTurns = 64;

// The default bound of a runtime's blocking pool: the requests' turns, and
// threads that short work (files, SQLite, locks, readiness) always finds.
inline constexpr unsigned kBlockingThreads = kRequestTurns + 16;

class Runtime {
 public:
  // Starts the threads; a thread that cannot be started fails the creation
  // with the operating system's error (the threads already started are
  // stopped and joined), never a hang.
  static std::expected<std::unique_ptr<Runtime>, IoError> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() const { return *pool_; }
  RequestTurns& request_turns() const { return *turns_; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `task` on the workers and blocks the calling thread until it ends;
  // an exception escaping the task is rethrown here. The task runs on a
  // strand of its own (see spawn_executor). A task lost on the way (an
  // allocation inside asio failed, which drops the frames of the coroutine
  // it was resuming) ends the wait with std::bad_alloc.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto outcome = std::make_shared<detail::Outcome<T>>();
    asio::co_spawn(spawn_executor(io_.get_executor()), std::move(task), detail::HandOver<T>(outcome));
    outcome->wait();
    return outcome->take();
  }

  // The same, asking `interrupted` every kInterruptPoll while it waits (on
  // the calling thread). When it answers true the task is cancelled: its
  // pending operation ends with an error, so it unwinds (a running child
  // process is killed, a held lock released, nothing further written); the
  // call waits for that and returns nullopt. An exception escaping the task
  // otherwise is rethrown.
  template <class T>
  std::optional<T> block_on(asio::awaitable<T> task, const InterruptCheck& interrupted);

  // Stops the workers, waits for blocking work that is running and drops the
  // blocking work that has not started. Idempotent; the destructor calls it.
  void shutdown();

  // The same, waiting at most `limit` for the blocking work that is running.
  // False when some still runs: its threads are left to end on their own and
  // the runtime must then outlive them, so the caller gives it up with
  // `release()` instead of destroying it (the memory of one runtime is the
  // price of a return that no stuck call holds).
  [[nodiscard]] bool shutdown_within(std::chrono::milliseconds limit);

 private:
  Runtime();
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<Thread> threads_;
  // Outlives the pool: work the pool drops at its stop gives its turn back.
  std::unique_ptr<RequestTurns> turns_;
  // Threads on demand, going when idle.
  std::unique_ptr<BlockingPool> pool_;
  bool stopped_ = false;
};

template <class T>
std::optional<T> Runtime::block_on(asio::awaitable<T> task, const InterruptCheck& interrupted) {
  const asio::any_io_executor strand = spawn_executor(io_.get_executor());
  auto outcome = std::make_shared<detail::Outcome<T>>();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(outcome->cancel.slot(), detail::HandOver<T>(outcome)));
  bool cancelled = false;
  while (!outcome->wait_for(kInterruptPoll)) {
    if (cancelled || !interrupted || !interrupted()) continue;
    detail::set_interrupting(true);
    try {
      // The signal lives in the outcome, which the task's handler holds too.
      asio::post(strand, [outcome] { outcome->cancel.emit(asio::cancellation_type::terminal); });
      cancelled = true;
    } catch (const std::bad_alloc&) {
      // No memory for the post now: tried again at the next poll.
      detail::set_interrupting(false);
    }
  }
  if (cancelled) {
    detail::set_interrupting(false);
    // The task ended by its cancellation: what it threw is not the news.
    return std::nullopt;
  }
  return outcome->take();
}

// True on a thread that runs a runtime's io_context.
bool on_io_thread();

// The blocking pool this thread belongs to; nullptr on any other thread
// (an io thread included: work there must not block).
BlockingPool* current_blocking_pool();

// True on a thread of the shared runtime (io or blocking pool): such a
// thread lives as long as the process.
bool on_lasting_thread();

// Gives the heap memory freed so far back to the system, in every thread's
// arena. Blocking (it walks the free lists): for the pool, between phases
// that each take and free a lot, so the next does not stack its own on top
// of what the last left spread over other threads' arenas, and now and then
// in a long-lived process (serve). It never changes the heap's settings
// (mallopt): they are the host's, and a threshold once set would stay fixed
// after the call returned (glibc then stops adapting it for good).
void give_back_free_heap();

// Blocking work (files, SQLite, HTTP) must not run on an io thread: in debug
// and sanitizer builds this aborts with `what` when it does.
#if defined(VESK_IO_THREAD_CHECKS)
void assert_not_io_thread(const char* what);
#else
inline void assert_not_io_thread(const char*) {}
#endif

// What becomes of blocking work whose caller stops waiting for it.
enum class OnAbandon {
  // It runs to its end unobserved; it is told to give up (see AbortScope)
  // only when an interrupted call unwinds.
  RunOn,
  // It is always told to give up: a request to a peer that may never answer
  // (a warehouse) ends with its caller's deadline instead of holding a pool
  // thread, and the runtime's shutdown, until its own time-outs a minute on.
  GiveUp,
};

// Runs `f` on the blocking pool and resumes the awaiting coroutine with its
// result. `f` must own everything it touches: the caller may stop waiting
// (a time-out), in which case `f` still runs to its end and its result is
// dropped (a wait inside it that asks work_abandoned ends then); when the
// caller stops waiting because an interrupted call unwinds (see
// interrupting()), or with OnAbandon::GiveUp on any abandon, `f` is also
// told to give up (see AbortScope), so an HTTP transfer it runs ends at once.
// An exception thrown by `f` is rethrown in the awaiting coroutine. `hold`
// tells the pool how long `f` holds its thread (see BlockingPool::post).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingPool& pool, F f,
                                                         OnAbandon on_abandon = OnAbandon::RunOn,
                                                         BlockingPool::Hold hold = BlockingPool::Hold::Brief) {
  using R = std::invoke_result_t<F&>;
  struct State {
    explicit State(asio::any_io_executor ex) : done(ex, 1) {}
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
    std::atomic<bool> given_up{false};
    std::atomic<bool> abandoned{false};
    Signal done;
  };
  // However this frame ends (a result, a cancellation, or destroyed unresumed),
  // nobody waits for `f` afterwards.
  struct MarkAbandoned {
    std::shared_ptr<State> state;
    ~MarkAbandoned() { state->abandoned.store(true, std::memory_order_release); }
  };
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  const MarkAbandoned mark{state};
  pool.post([state, f = std::move(f)]() mutable {
    const AbortScope scope(&state->given_up, &state->abandoned);
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        state->value.emplace();
      } else {
        state->value.emplace(f());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done.try_send(boost::system::error_code{});
  }, hold);
  try {
    co_await state->done.async_receive(asio::use_awaitable);
  } catch (...) {
    if (on_abandon == OnAbandon::GiveUp || interrupting()) state->given_up.store(true, std::memory_order_release);
    throw;
  }
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// The exception an allocation that failed is handed on as, made once, so
// that handing it on allocates nothing.
const std::exception_ptr& out_of_memory_error() noexcept;

// The completion handler of a spawned task of no result, `void(exception_ptr)`:
// it runs `f(error)` once, when called, or, destroyed without having been
// called while its io_context runs, with out_of_memory_error(). Asio drops a
// handler uncalled, and the frames of the coroutine it was to resume with it,
// only when an allocation inside asio failed (starting an operation, or
// handing a completion on) or when its io_context goes (no news to anyone),
// so the task is never lost without its end being told. `f` must not throw;
// `ex` is an io_context's (a runtime's, or a strand of one).
template <class F>
class TaskEnd {
 public:
  TaskEnd(const asio::any_io_executor& ex, F f)
      : io_(&static_cast<asio::io_context&>(asio::query(ex, asio::execution::context))), f_(std::move(f)) {}
  TaskEnd(TaskEnd&& other) noexcept : io_(other.io_), f_(std::move(other.f_)) { other.f_.reset(); }
  TaskEnd& operator=(TaskEnd&&) = delete;
  ~TaskEnd() {
    if (f_ && !io_->stopped()) (*f_)(out_of_memory_error());
  }

  void operator()(std::exception_ptr error) {
    F f = std::move(*f_);
    f_.reset();
    f(std::move(error));
  }

 private:
  asio::io_context* io_;
  std::optional<F> f_;
};

// The blocking pool of the runtime `ex` belongs to; an executor of no runtime
// (a bare io_context in a test) gets the shared runtime's pool, and null when
// that cannot be created.
BlockingPool* blocking_pool_of(const asio::any_io_executor& ex);

// Runs `f` on the blocking pool of the awaiting coroutine's runtime (see
// spawn_blocking); without any pool it runs on the calling thread.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f, OnAbandon on_abandon = OnAbandon::RunOn) {
  BlockingPool* pool = blocking_pool_of(co_await asio::this_coro::executor);
  if (pool == nullptr) co_return f();
  co_return co_await spawn_blocking(*pool, std::move(f), on_abandon);
}

// Durations at or beyond this never fire: the timer is not armed at all.
inline constexpr auto kNeverFires = std::chrono::hours(24 * 365 * 100);

namespace detail {

// The sides of with_timeout's race. The operation's side marks its end and
// carries a failure out as a value: the race waits for a side that succeeds,
// so a failure thrown there would wait for the timer and end as a time-out.
// The timer's side, cancelled because the operation ended first, then ends
// quietly. A cancellation thrown there (as the wait's error would be) costs
// an unwinding on every call that does not time out, which is nearly all.
// Cancelled from outside (the caller's own cancellation), it throws as
// before, so that the race ends in the cancellation and not in a time-out.
template <class T>
asio::awaitable<std::optional<T>> marking_done(asio::awaitable<T> op, std::atomic<bool>& done,
                                               std::exception_ptr& failure) {
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
  done.store(true, std::memory_order_release);
  co_return value;
}

inline asio::awaitable<void> firing(asio::steady_timer& timer, const std::atomic<bool>& done) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec && !done.load(std::memory_order_acquire)) throw boost::system::system_error(ec);
}

}  // namespace detail

// Awaits `op` for at most `limit`; nullopt when the time ran out first (the
// operation is then cancelled, or, for blocking work, abandoned). An
// operation that fails first throws its own failure at once.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (limit >= kNeverFires) co_return co_await std::move(op);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  auto first = co_await (detail::marking_done(std::move(op), done, failure) || detail::firing(timer, done));
  if (first.index() != 0) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(std::get<0>(first));
}

// The module-wide runtime, created on first use and kept for the life of the
// process; never shut down. Once its creation has failed, every later call
// fails the same way. A child forked after it was created gets a new one on
// its first use (the parent's threads do not exist in the child).
std::expected<Runtime*, InternalFault> shared_runtime();

// A fresh runtime for one call, with the default settings; the call shuts it
// down before it returns.
std::expected<std::unique_ptr<Runtime>, IoError> call_runtime();

}  // namespace vesk::rt
