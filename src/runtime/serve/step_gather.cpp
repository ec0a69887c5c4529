#include "runtime/serve/step_gather.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/ids.hpp"
#include "support/async.hpp"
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
  // The first to come starts the batches; the others' steps join them.
  if (lead) {
    if (rt::BlockingPool* pool = rt::blocking_pool_of(executor)) {
      pool->post([self = shared_from_this()] { self->drain(); });
    } else {
      drain();
    }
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
    run(batch);
    // A step that asks for no row is done; the others wait for the writer,
    // and the next batch's steps need not wait for their rows.
    std::vector<std::shared_ptr<Request>> rows;
    for (auto& request : batch) {
      const bool asks = !request->error && std::ranges::any_of(request->out.commands, is_log_row);
      if (asks && store_) {
        rows.push_back(std::move(request));
      } else {
        if (asks) std::erase_if(request->out.commands, is_log_row);  // no log store: the rows go nowhere
        request->done.try_send(boost::system::error_code{});
      }
    }
    if (rows.empty()) continue;
    bool writes = false;
    bool hand_over = false;
    {
      std::lock_guard lock(mu_);
      for (auto& request : rows) writes_.push_back(std::move(request));
      // With no writer at work, this thread becomes it (one hop for a step
      // and its rows, as a single controller's are); the steps that wait go
      // on on another thread, so none waits for the rows.
      writes = !std::exchange(writing_, true);
      if (writes) draining_ = hand_over = !pending_.empty();
    }
    if (!writes) continue;
    if (hand_over) {
      if (rt::BlockingPool* pool = rt::current_blocking_pool()) {
        pool->post([self = shared_from_this()] { self->drain(); });
      } else {
        write();
        continue;  // alone, without a pool: the steps after the rows
      }
    }
    write();
    return;
  }
}

void StepGather::write() {
  for (;;) {
    const auto batch = take(writes_, writing_);
    if (batch.empty()) return;
    std::vector<Stepped*> stepped;
    stepped.reserve(batch.size());
    for (const auto& request : batch) stepped.push_back(&request->out);
    write_logs(store_, stepped);
    for (const auto& request : batch) request->done.try_send(boost::system::error_code{});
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
