// The reconciler steps of a run's controllers gathered into one hop to the
// blocking pool, with the cache files of the evaluations they take and the
// log rows they ask for written in that hop.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/evaluate/asset_run.hpp"
#include "runtime/serve/reconcile.hpp"
#include "runtime/serve/reconciler.hpp"
#include "runtime/serve/shared_log_store.hpp"
#include "runtime/storage/store.hpp"

namespace vesk::runtime::serve {

// An evaluation's cache writes, for the event at `index` of a step.
struct CacheWrites {
  std::size_t index;
  CacheWriter write;
};

// What a step asks for beyond the rows written with it.
struct Stepped {
  std::vector<Command> commands;
  std::vector<std::tuple<std::string, std::string_view, std::string>> failed_writes;  // asset, message, error
};

// The blocking steps of a run's controllers, gathered: the steps handed in
// while a batch runs on the blocking pool form the next batch. A batch
// writes every cache file of its steps side by side and runs each step (each
// of its own controller). Their rows are written by one writer at a time,
// which takes what was handed in meanwhile into one transaction. The thread
// that finds no writer at work becomes it and leaves the waiting steps to
// another thread, so that a write waiting on the database holds up no step
// but those of its rows. Thousands of controllers of one asset each then
// cost a pool hop and a commit per batch, as the assets of one controller do.
class StepGather : public std::enable_shared_from_this<StepGather> {
 public:
  StepGather(std::shared_ptr<SharedLogStore> store, std::size_t steps_per_thread);
  // Runs the step with the others handed in meanwhile and returns what it
  // asks for beyond its rows; an exception it threw is rethrown here.
  boost::asio::awaitable<Stepped> step(std::shared_ptr<Reconciler> reconciler, std::vector<Event> events,
                                       std::vector<CacheWrites> caches);

 private:
  struct Request;
  // The steps, batch after batch until none waits (blocking). A batch that
  // cannot be carried on for want of memory ends its steps with that error.
  void drain();
  // One batch run and handed on: its steps done, or to the writer; false
  // when this thread became the writer and left the next batches to another.
  bool hand_on(std::vector<std::shared_ptr<Request>>& batch);
  // Ends every step of `batch` still there with `error` (the batch could not
  // be carried on), so that no controller waits for it for ever.
  static void fail_steps(std::vector<std::shared_ptr<Request>>& batch, const std::exception_ptr& error) noexcept;
  // The caches and the steps of one batch.
  void run(const std::vector<std::shared_ptr<Request>>& batch);
  // The rows, batch after batch until none waits (blocking): what is handed
  // in while one transaction runs (or waits on the database) goes in the next.
  void write();
  // What waits in `queue` (under mu_); when nothing does, `busy` is cleared.
  std::vector<std::shared_ptr<Request>> take(std::vector<std::shared_ptr<Request>>& queue, bool& busy);

  const std::shared_ptr<SharedLogStore> store_;  // none: no rows are written
  const std::size_t steps_per_thread_;            // see rt::parallel_for
  std::mutex mu_;
  std::vector<std::shared_ptr<Request>> pending_;  // under mu_: steps to run
  bool draining_ = false;                          // under mu_
  std::vector<std::shared_ptr<Request>> writes_;   // under mu_: steps whose rows are to be written
  bool writing_ = false;                           // under mu_
};

// The blocking steps of a run's controllers, gathered into batches (one pool
// hop, one log transaction each). Shared by the controllers of a run.
// `suspended` is the run's suspended store: the steps of a batch are spread
// over the pool when one may wait on it across a network, and only a large
// batch is when it answers at once.
std::shared_ptr<StepGather> gather_steps(std::shared_ptr<SharedLogStore> store,
                                         const storage::SuspendedStore* suspended = nullptr);

}  // namespace vesk::runtime::serve
