#include "support/async.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "support/children.hpp"
#include "support/once.hpp"
#include "support/request_turns.hpp"
#include "support/signals.hpp"
#include "support/result.hpp"
#include "support/thread_slot.hpp"

namespace vesk::rt {
namespace {

// Per thread: the runtime whose thread this is, the same on its io threads
// only, and the innermost abort scope.
const ThreadSlot<const Runtime> g_runtime_of_thread;
const ThreadSlot<const Runtime> g_io_runtime_of_thread;
const ThreadSlot<const AbortScope> g_abort_scope;
std::atomic<const Runtime*> g_shared_runtime{nullptr};
std::atomic<bool> g_interrupting{false};

// Attached to a runtime's io_context: where its blocking pool is.
class BlockingPoolService : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline asio::execution_context::id id;
  explicit BlockingPoolService(asio::execution_context& context) : service(context) {}
  BlockingPool* pool = nullptr;
  RequestTurns* turns = nullptr;

 private:
  void shutdown() override {}
};

// Starts `count` threads running `body` after `setup`.
template <class Setup, class Body>
std::expected<void, IoError> start_threads(std::vector<Thread>& threads, unsigned count, const Setup& setup,
                                           const Body& body) {
  for (unsigned i = 0; i < count; ++i) {
    VESK_TRY(auto thread, start_thread(setup, body));
    threads.push_back(std::move(thread));
  }
  return {};
}

// Runs `serve` (an io_context's run, a pool's attach) until it returns.
template <class Serve>
void serve_until_stopped(const Serve& serve) {
  for (;;) {
    try {
      serve();
      return;
    } catch (...) {
    }
  }
}

// The shared runtime's guard. A forked child must not touch its parent's
// guard (its mutex may be held by a thread that does not exist in the child),
// so the child starts from a fresh one and the parent's runtime is left
// behind untouched: its threads are gone and it cannot be shut down.
std::mutex* g_shared_mutex = new std::mutex();  // both kept for the life of the process
PoisonableOnce<Runtime>* g_shared = nullptr;

void forget_shared_runtime_in_child();

PoisonableOnce<Runtime>& shared_guard() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, forget_shared_runtime_in_child);
    return true;
  }();
  (void)registered;
  std::lock_guard lock(*g_shared_mutex);
  if (g_shared == nullptr) g_shared = new PoisonableOnce<Runtime>();
  return *g_shared;
}

void forget_shared_runtime_in_child() {
  g_shared_mutex = new std::mutex();
  g_shared = nullptr;
  g_shared_runtime.store(nullptr);
}

// The exception out_of_memory_error() hands on, made before it is needed.
const bool g_out_of_memory_made = (out_of_memory_error(), true);

}  // namespace

bool on_io_thread() { return g_io_runtime_of_thread.get() != nullptr; }

BlockingPool* current_blocking_pool() {
  const Runtime* runtime = g_runtime_of_thread.get();
  return runtime != nullptr && g_io_runtime_of_thread.get() == nullptr ? &runtime->blocking_pool() : nullptr;
}

bool on_lasting_thread() {
  const Runtime* runtime = g_runtime_of_thread.get();
  return runtime != nullptr && runtime == g_shared_runtime.load(std::memory_order_acquire);
}

// A thread with no room for the scope (it did not start as a runtime's, and
// the system had no memory for its key's value) runs its work to the end.
AbortScope::AbortScope(const std::atomic<bool>* flag, const std::atomic<bool>* abandoned)
    : flag_(flag), abandoned_(abandoned), outer_(g_abort_scope.get()) {
  (void)g_abort_scope.set(this);
}

AbortScope::~AbortScope() { (void)g_abort_scope.set(outer_); }

bool work_aborted() {
  for (const AbortScope* scope = g_abort_scope.get(); scope != nullptr; scope = scope->outer_)
    if (scope->flag_ != nullptr && scope->flag_->load(std::memory_order_acquire)) return true;
  return false;
}

bool work_abandoned() {
  for (const AbortScope* scope = g_abort_scope.get(); scope != nullptr; scope = scope->outer_) {
    if (scope->flag_ != nullptr && scope->flag_->load(std::memory_order_acquire)) return true;
    if (scope->abandoned_ != nullptr && scope->abandoned_->load(std::memory_order_acquire)) return true;
  }
  return false;
}

bool interrupting() { return g_interrupting.load(std::memory_order_acquire); }

const std::exception_ptr& out_of_memory_error() noexcept {
  // Made when the module is loaded (see below), when there is memory for it.
  static const std::exception_ptr error = std::make_exception_ptr(std::bad_alloc());
  return error;
}

void detail::set_interrupting(bool on) { g_interrupting.store(on, std::memory_order_release); }

asio::any_io_executor spawn_executor(const asio::any_io_executor& ex) {
  // The executor of a coroutine is a strand over its io_context's executor
  // (with work tracking), whatever its exact type: a runtime's io_context is
  // known by the service every runtime attaches to it.
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (asio::has_service<BlockingPoolService>(context))
    return asio::make_strand(static_cast<asio::io_context&>(context).get_executor());
  return asio::make_strand(ex);
}

#if defined(VESK_IO_THREAD_CHECKS)
void assert_not_io_thread(const char* what) {
  if (!on_io_thread()) return;
  std::fprintf(stderr, "vesk: blocking work on an io thread: %s\n", what);
  std::abort();
}
#endif

void give_back_free_heap() { (void)::malloc_trim(0); }

Runtime::Runtime() = default;

std::expected<std::unique_ptr<Runtime>, IoError> Runtime::create(RuntimeOptions options) {
  const unsigned workers = options.workers ? options.workers : usable_cores();
  const unsigned blocking = options.blocking_threads ? options.blocking_threads : kBlockingThreads;
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime());
    if (options.children != nullptr) options.children->attach(rt->io_);
    rt->guard_.emplace(rt->io_.get_executor());
    rt->threads_.reserve(workers);
    // Requests that wait long leave some of the pool to everything else.
    const unsigned turns = options.request_turns ? options.request_turns : kRequestTurns;
    rt->turns_ = std::make_unique<RequestTurns>(rt->io_.get_executor(), std::min(turns, std::max(blocking, 2u) - 1));
  } catch (const std::system_error& e) {
    return std::unexpected(io_error_from_code(e.code()));
  } catch (const std::bad_alloc&) {
    throw;  // the caller's out of memory
  } catch (const std::exception& e) {
    return std::unexpected(io_error_other(e.what()));
  }
  // The pool's first thread now; its further threads start on demand, and
  // one the system cannot give leaves the work to the threads there are.
  {
    const Runtime* owner = rt.get();
    VESK_TRY(rt->pool_, BlockingPool::create({.max_threads = blocking,
                                              .eager = options.eager_blocking_threads,
                                              .on_thread_start = [owner] { return g_runtime_of_thread.set(owner); },
                                              // After a burst of work (serve's start, say) the heap
                                              // it freed goes back to the system; malloc keeps it
                                              // otherwise, spread over the threads' arenas.
                                              .on_quiet = give_back_free_heap}));
  }
  asio::use_service<BlockingPoolService>(rt->io_).pool = rt->pool_.get();
  asio::use_service<BlockingPoolService>(rt->io_).turns = rt->turns_.get();
  // On a failure below, `rt` going out of scope stops and joins what started.
  // A handler escaping with an exception does not end a thread: it goes on
  // serving the others.
  const Runtime* owner = rt.get();
  VESK_CHECK(start_threads(
      rt->threads_, workers,
      [owner] { return g_runtime_of_thread.set(owner) && g_io_runtime_of_thread.set(owner); },
      [io = &rt->io_] { serve_until_stopped([io] { io->run(); }); }));
  return rt;
}

void Runtime::shutdown() { (void)shutdown_within(std::chrono::milliseconds::max()); }

bool Runtime::shutdown_within(std::chrono::milliseconds limit) {
  if (stopped_) return true;
  guard_.reset();
  io_.stop();
  for (Thread& t : threads_) t.join();
  if (pool_ && !pool_->stop_within(limit)) return false;
  stopped_ = true;
  return true;
}

Runtime::~Runtime() { shutdown(); }

BlockingPool* blocking_pool_of(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (asio::has_service<BlockingPoolService>(context)) {
    if (BlockingPool* pool = asio::use_service<BlockingPoolService>(context).pool) return pool;
  }
  auto shared = shared_runtime();
  return shared ? &(*shared)->blocking_pool() : nullptr;
}

RequestTurns* request_turns_of(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (asio::has_service<BlockingPoolService>(context)) {
    if (RequestTurns* turns = asio::use_service<BlockingPoolService>(context).turns) return turns;
  }
  auto shared = shared_runtime();
  return shared ? &(*shared)->request_turns() : nullptr;
}

std::expected<Runtime*, InternalFault> shared_runtime() {
  auto rt = shared_guard().get([]() -> std::expected<std::unique_ptr<Runtime>, std::string> {
    auto made = Runtime::create();
    if (!made) return std::unexpected(made.error().display());
    return std::move(*made);
  });
  if (!rt) return std::unexpected(InternalFault{"failed to create the shared async runtime: " + rt.error()});
  g_shared_runtime.store(*rt, std::memory_order_release);
  return *rt;
}

std::expected<std::unique_ptr<Runtime>, IoError> call_runtime() { return Runtime::create(); }

}  // namespace vesk::rt
