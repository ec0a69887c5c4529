#include "support/blocking_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "support/thread_start.hpp"

namespace vesk::rt {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {
  if (options_.eager == 0) options_.eager = usable_cores();
  options_.max_threads = std::max(1u, options_.max_threads);
  options_.eager = std::min(options_.eager, options_.max_threads);
}

std::expected<std::unique_ptr<BlockingPool>, IoError> BlockingPool::create(Options options) {
  std::unique_ptr<BlockingPool> pool(new BlockingPool(std::move(options)));
  std::lock_guard lock(pool->mu_);
  if (!pool->start_thread_locked())
    return std::unexpected(io_error_from_code(std::error_code(EAGAIN, std::generic_category())));
  return pool;
}

BlockingPool::~BlockingPool() { stop(); }

bool BlockingPool::start_thread_locked() {
  // The host's signals stay with the host's own threads.
  const auto setup = [this] { return !options_.on_thread_start || options_.on_thread_start(); };
  if (!start_detached_thread(setup, [this] { work(); })) return false;
  ++alive_;
  ++idle_;  // counted idle until it takes work, so posts meanwhile do not start more
  return true;
}

void BlockingPool::post(Task task, Hold hold) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  queue_.push_back({std::move(task), std::chrono::steady_clock::now()});
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return;
  }
  const unsigned start_at_once = hold == Hold::Long ? options_.max_threads : options_.eager;
  if (alive_ < start_at_once && start_thread_locked()) return;
  work_cv_.notify_one();
  // Everyone is busy: grow only if the work keeps waiting.
  if (alive_ < options_.max_threads && !watching_) {
    // Without one, the queued work waits for a thread that comes free.
    if (start_detached_thread(no_setup, [this] { watch(); })) watching_ = true;
  }
}

void BlockingPool::watch() {
  std::unique_lock lock(mu_);
  std::uint64_t seen = started_;
  while (!stopped_ && !queue_.empty()) {
    const auto waited = std::chrono::steady_clock::now() - queue_.front().at;
    // Work has waited a whole period and no thread took any meanwhile: the
    // threads are held by calls that block, not busy with short work, which
    // more threads would only slow down.
    if (waited >= options_.grow_after && idle_ == 0 && started_ == seen && alive_ < options_.max_threads) {
      if (!start_thread_locked()) break;
    }
    seen = started_;
    watch_cv_.wait_for(lock, options_.grow_after);
  }
  watching_ = false;
  ended_cv_.notify_all();
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) break;
    if (queue_.empty()) {
      if (work_cv_.wait_for(lock, options_.idle_exit, [this] { return stopped_ || !queue_.empty(); })) continue;
      break;  // idle for too long
    }
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    ++started_;
    quiet_told_ = false;
    lock.unlock();
    try {
      next.task();
    } catch (...) {
      // A task handles its own failures; nothing escapes into the pool.
    }
    next.task = nullptr;  // what it owns goes before the next one starts
    lock.lock();
    ++idle_;
  }
  // Still counted alive while it runs, so a stop waits for it. Once per
  // burst: the threads that end after it find it told.
  if (!stopped_ && idle_ == alive_ && queue_.empty() && !quiet_told_ && options_.on_quiet) {
    quiet_told_ = true;
    lock.unlock();
    options_.on_quiet();
    lock.lock();
  }
  --idle_;
  --alive_;
  ended_cv_.notify_all();
}

bool BlockingPool::stop_within(std::chrono::milliseconds limit) {
  std::deque<Queued> dropped;
  std::unique_lock lock(mu_);
  if (!stopped_) {
    stopped_ = true;
    dropped.swap(queue_);
    work_cv_.notify_all();
    watch_cv_.notify_all();
  }
  const auto ended = [this] { return alive_ == 0 && !watching_; };
  bool all = true;
  if (limit == std::chrono::milliseconds::max()) {
    ended_cv_.wait(lock, ended);
  } else {
    all = ended_cv_.wait_for(lock, limit, ended);
  }
  lock.unlock();
  dropped.clear();  // what the dropped work owned goes outside the lock
  return all;
}

unsigned BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return alive_ + (watching_ ? 1 : 0);
}

}  // namespace vesk::rt
