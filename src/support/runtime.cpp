/*
 * Builds a Runtime: an io_context served by worker threads, kept alive by a work guard, plus a
 * blocking pool. shutdown releases the guard, stops the context, joins the workers, then stops and
 * joins the pool. shared_runtime creates one process-wide runtime on first use.
 */
#include "support/runtime.hpp"

#include <algorithm>
#include <system_error>

#include "support/once.hpp"

namespace vesk::rt {
namespace {

unsigned processor_count() { return std::max(1u, std::thread::hardware_concurrency()); }

constexpr unsigned kDefaultBlockingThreads = 64;

}  // namespace

Runtime::Runtime(unsigned blocking_threads) : pool_(blocking_threads) {}

std::expected<std::unique_ptr<Runtime>, IoError> Runtime::create(RuntimeOptions options) {
  // Zero means unset. Workers default to the processor count, at least 1 since
  // hardware_concurrency may report 0. Blocking threads default to 64.
  const unsigned workers = options.workers ? options.workers : processor_count();
  const unsigned blocking = options.blocking_threads ? options.blocking_threads : kDefaultBlockingThreads;
  try {
    std::unique_ptr<Runtime> rt(new Runtime(blocking));
    // The guard keeps run() from returning while no work is queued, so workers stay up until
    // shutdown resets it.
    rt->guard_.emplace(rt->io_.get_executor());
    rt->threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      rt->threads_.emplace_back([io = &rt->io_] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            // A handler escaped with an exception: keep serving the others.
          }
        }
      });
    }
    return rt;
  } catch (const std::system_error& e) {
    // If a thread fails to start, unwinding destroys rt, whose destructor joins the workers
    // already started.
    return std::unexpected(io_error_from_code(e.code()));
  } catch (const std::exception& e) {
    return std::unexpected(io_error_other(e.what()));
  }
}

void Runtime::shutdown() {
  // stopped_ makes a later call, such as the destructor's after an explicit shutdown, do nothing.
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  pool_.stop();
  pool_.join();
}

Runtime::~Runtime() { shutdown(); }

std::expected<Runtime*, InternalFault> shared_runtime() {
  static PoisonableOnce<Runtime> once;
  auto rt = once.get([]() -> std::expected<std::unique_ptr<Runtime>, std::string> {
    auto made = Runtime::create();
    if (!made) return std::unexpected(made.error().display());
    return std::move(*made);
  });
  if (!rt) return std::unexpected(InternalFault{"failed to create the shared async runtime: " + rt.error()});
  return *rt;
}

}  // namespace vesk::rt
