#include "runtime/serve/step_gather.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <string>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/ids.hpp"
#include "support/async.hpp"
#include "support/out_of_memory.hpp"
#include "support/blocking_pool.hpp"
#include "support/parallel.hpp"

namespace vesk::runtime::serve {

namespace asio = boost::asio;

namespace {

// A command that asks for a row of the log database.
bool is_log_row(const Command& command) {
  return std::holds_alternative<command::WriteEvaluateLog>(command) ||
         std::holds_alternative<command::WriteSyncLog>(command);
}

// Writes the rows the steps' commands ask for, all in one transaction, and
// takes those commands out of each step.
void write_logs(const std::shared_ptr<SharedLogStore>& store, std::span<Stepped* const> steps) {
  std::vector<log::EvaluateLogWrite> evaluations;
  std::vector<std::pair<Stepped*, const command::WriteEvaluateLog*>> evaluated;
  std::vector<std::pair<Stepped*, const command::WriteSyncLog*>> synced;
  for (Stepped* stepped : steps)
    for (const auto& command : stepped->commands) {
      if (const auto* c = std::get_if<command::WriteEvaluateLog>(&command)) {
        evaluated.emplace_back(stepped, c);
      } else if (const auto* c = std::get_if<command::WriteSyncLog>(&command)) {
        synced.emplace_back(stepped, c);
      }
    }
  if (store && (!evaluated.empty() || !synced.empty())) {
    evaluations.reserve(evaluated.size());
    for (const auto& [stepped, c] : evaluated)
      evaluations.push_back({sync::generate_uuid(), &c->result, c->started_at, c->finished_at});
    store->with([&](log::LogStore& db) {
      const auto outcomes = db.write_evaluate_logs(evaluations);
      for (std::size_t i = 0; i < outcomes.size(); ++i)
        if (!outcomes[i])
          evaluated[i].first->failed_writes.emplace_back(evaluated[i].second->name, "failed to log evaluation",
                                                         outcomes[i].error().display());
      for (const auto& [stepped, c] : synced)
        if (auto written = db.write_sync_log(c->result); !written)
          stepped->failed_writes.emplace_back(c->name, "failed to log sync", written.error().display());
    });
  }
  for (Stepped* stepped : steps)
    std::erase_if(stepped->commands, is_log_row);
}

// Takes the rows a step asks for out of it, unwritten for want of memory:
// each is told as a failed write where there is memory left for that.
void drop_rows(Stepped& out) noexcept {
  try {
    for (const auto& command : out.commands) {
      if (const auto* c = std::get_if<command::WriteEvaluateLog>(&command))
        out.failed_writes.emplace_back(c->name, "failed to log evaluation", std::string(kOutOfMemory));
      else if (const auto* c = std::get_if<command::WriteSyncLog>(&command))
        out.failed_writes.emplace_back(c->name, "failed to log sync", std::string(kOutOfMemory));
    }
  } catch (...) {
  }
  std::erase_if(out.commands, is_log_row);
}

}  // namespace

// One controller's step handed to the gather, and what became of it.
struct StepGather::Request {
  Request(const asio::any_io_executor& executor, std::shared_ptr<Reconciler> reconciler, std::vector<Event> events,
          std::vector<CacheWrites> caches)
      : reconciler(std::move(reconciler)), events(std::move(events)), caches(std::move(caches)), done(executor, 1) {}
  std::shared_ptr<Reconciler> reconciler;
  std::vector<Event> events;
  std::vector<CacheWrites> caches;
  Stepped out;
  std::exception_ptr error;             // thrown by the step or a cache write
  std::atomic<bool> given_up{false};    // its controller's wait unwound on an interruption
  rt::Signal done;
};

StepGather::StepGather(std::shared_ptr<SharedLogStore> store, std::size_t steps_per_thread)
    : store_(std::move(store)), steps_per_thread_(steps_per_thread) {}

namespace {

// A step whose suspended store reads and writes local files takes a few
// tens of microseconds, about what waking a helper thread costs the two
// threads: a helper is worth waking for a batch that gives it this many.
constexpr std::size_t kQuickPerThread = 8;

}  // namespace

std::shared_ptr<StepGather> gather_steps(std::shared_ptr<SharedLogStore> store,
                                         const storage::SuspendedStore* suspended) {
  const bool quick = suspended != nullptr && suspended->answers_at_once();
  return std::make_shared<StepGather>(std::move(store), quick ? kQuickPerThread : 1);
}

asio::awaitable<Stepped> StepGather::step(std::shared_ptr<Reconciler> reconciler, std::vector<Event> events,
                                          std::vector<CacheWrites> caches) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto request = std::make_shared<Request>(executor, std::move(reconciler), std::move(events), std::move(caches));
  bool lead = false;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(request);
    lead = !std::exchange(draining_, true);
  }
  // The first to come starts the batches; the others' steps join them. Here
  // only without a pool, or without memory to hand the batches to it: the
  // steps queued behind this one must not wait for a drain that never starts.
  if (lead) {
    bool posted = false;
    if (rt::BlockingPool* pool = rt::blocking_pool_of(executor)) {
      try {
        pool->post([self = shared_from_this()] { self->drain(); });
        posted = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!posted) drain();
  }
  try {
    co_await request->done.async_receive(asio::use_awaitable);
  } catch (...) {
    if (rt::interrupting()) request->given_up.store(true, std::memory_order_release);
    throw;
  }
  if (request->error) std::rethrow_exception(request->error);
  co_return std::move(request->out);
}

std::vector<std::shared_ptr<StepGather::Request>> StepGather::take(std::vector<std::shared_ptr<Request>>& queue,
                                                                   bool& busy) {
  std::lock_guard lock(mu_);
  if (queue.empty()) busy = false;
  return std::exchange(queue, {});
}

void StepGather::drain() {
  for (;;) {
    auto batch = take(pending_, draining_);
    if (batch.empty()) return;
    bool more = true;
    try {
      more = hand_on(batch);
    } catch (...) {
      fail_steps(batch, std::current_exception());
    }
    if (!more) return;
  }
}

bool StepGather::hand_on(std::vector<std::shared_ptr<Request>>& batch) {
  run(batch);
  // A step that asks for no row is done; the others wait for the writer,
  // and the next batch's steps need not wait for their rows.
  std::size_t rows = 0;
  for (auto& request : batch) {
    const bool asks = !request->error && std::ranges::any_of(request->out.commands, is_log_row);
    if (asks && store_) {
      ++rows;
      continue;
    }
    if (asks) std::erase_if(request->out.commands, is_log_row);  // no log store: the rows go nowhere
    std::exchange(request, nullptr)->done.try_send(boost::system::error_code{});
  }
  if (rows == 0) return true;
  bool writes = false;
  bool hand_over = false;
  {
    std::lock_guard lock(mu_);
    try {
      writes_.reserve(writes_.size() + rows);  // what may throw, before any step is moved
    } catch (const std::bad_alloc&) {
      // No room to queue them for the writer: the steps go on without their rows.
      for (auto& request : batch) {
        if (!request) continue;
        drop_rows(request->out);
        std::exchange(request, nullptr)->done.try_send(boost::system::error_code{});
      }
      return true;
    }
    for (auto& request : batch)
      if (request) writes_.push_back(std::move(request));
    // With no writer at work, this thread becomes it (one hop for a step
    // and its rows, as a single controller's are); the steps that wait go
    // on on another thread, so none waits for the rows.
    writes = !std::exchange(writing_, true);
    if (writes) draining_ = hand_over = !pending_.empty();
  }
  if (!writes) return true;
  if (hand_over) {
    rt::BlockingPool* pool = rt::current_blocking_pool();
    bool posted = false;
    if (pool != nullptr) {
      try {
        pool->post([self = shared_from_this()] { self->drain(); });
        posted = true;
      } catch (const std::bad_alloc&) {
        // No memory to hand the steps on: this thread takes them after the rows.
      }
    }
    if (!posted) {
      write();
      return true;  // the steps after the rows
    }
  }
  write();
  return false;
}

void StepGather::write() {
  for (;;) {
    auto batch = take(writes_, writing_);
    if (batch.empty()) return;
    try {
      std::vector<Stepped*> stepped;
      stepped.reserve(batch.size());
      for (const auto& request : batch) stepped.push_back(&request->out);
      write_logs(store_, stepped);
    } catch (...) {
      // No memory for the transaction: its rows are dropped, and the steps go on.
      for (const auto& request : batch) drop_rows(request->out);
    }
    for (const auto& request : batch) request->done.try_send(boost::system::error_code{});
  }
}

void StepGather::fail_steps(std::vector<std::shared_ptr<Request>>& batch, const std::exception_ptr& error) noexcept {
  for (auto& request : batch) {
    if (!request) continue;
    if (!request->error) request->error = error;
    std::exchange(request, nullptr)->done.try_send(boost::system::error_code{});
  }
}

void StepGather::run(const std::vector<std::shared_ptr<Request>>& batch) {
  rt::BlockingPool* pool = rt::current_blocking_pool();
  // The cache files of the batch, one after another on this thread: they
  // share one directory, whose writers take turns anyway (a helper thread
  // woken for some would only wait for the lock).
  for (const auto& request : batch) {
    for (auto& write : request->caches) {
      const rt::AbortScope scope(&request->given_up);
      try {
        write_evaluation_caches(std::get<event::EvaluateDone>(request->events[write.index]).outcome, write.write);
      } catch (...) {
        if (!request->error) request->error = std::current_exception();
      }
    }
  }
  // Each step is its own controller's; one may wait on the suspended store.
  const auto step_one = [&](std::size_t i) {
    Request& request = *batch[i];
    if (request.error) return;
    const rt::AbortScope scope(&request.given_up);
    try {
      request.out.commands = request.reconciler->step(std::move(request.events));
    } catch (...) {
      request.error = std::current_exception();
    }
  };
  rt::parallel_for(pool, batch.size(), step_one, steps_per_thread_);
}

}  // namespace vesk::runtime::serve
