#include "runtime/notify/pool.hpp"

#include <vector>

#include <boost/asio/post.hpp>

#include "support/log.hpp"
#include "support/signals.hpp"

namespace vesk::runtime::notify {
namespace {

void report_drops(std::size_t count) {
  vesk::log::warn(kNotifyTarget, "notifications dropped", {{"count", std::to_string(count)}});
}

}  // namespace

NotificationPool::NotificationPool(std::size_t threads, Clock clock, DropReporter report)
    : clock_(std::move(clock)), report_(report ? std::move(report) : DropReporter(report_drops)), threads_((HostSignalsBlocked(), threads < 1 ? 1 : threads)) {}

NotificationPool::~NotificationPool() { (void)settle(std::chrono::milliseconds(0)); }

std::chrono::steady_clock::time_point NotificationPool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::size_t NotificationPool::waiting() const {
  const std::lock_guard hold(mutex_);
  return waiting_.size();
}

std::optional<std::size_t> NotificationPool::count_drop() {
  ++unreported_drops_;
  const auto at = now();
  if (last_report_ && at - *last_report_ < kDropReportInterval) return std::nullopt;
  last_report_ = at;
  return std::exchange(unreported_drops_, 0);
}

void NotificationPool::submit(Job job) {
  std::optional<Job> dropped;
  std::optional<std::size_t> report;
  bool taken = false;
  {
    const std::lock_guard hold(mutex_);
    if (closed_) {
      dropped = std::move(job);
    } else {
      taken = true;
      waiting_.push_back(std::move(job));
      if (waiting_.size() > kMaxWaiting) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          if (it->keep) continue;
          dropped = std::move(*it);
          waiting_.erase(it);
          report = count_drop();
          break;
        }
      }
    }
  }
  if (report) report_(*report);
  if (dropped) dropped->drop();
  // One turn per job taken; a turn that finds nothing waiting (a job was
  // dropped) ends at once.
  if (taken) boost::asio::post(threads_, [this] { run_next(); });
}

void NotificationPool::run_next() {
  Job job;
  {
    const std::lock_guard hold(mutex_);
    // Once given up, nothing more starts: what waits is dropped by the settle.
    if (waiting_.empty() || closed_ || cut_short_) return;
    job = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
  }
  {
    const rt::AbortScope scope(&given_up_);
    job.start();
  }
  const std::lock_guard hold(mutex_);
  --running_;
  // A job that ends after it was given up may have been cut off: not done.
  if (given_up_.load(std::memory_order_acquire)) ++ended_given_up_;
  if (running_ == 0 && waiting_.empty()) idle_.notify_all();
}

void NotificationPool::cut_short() {
  const std::lock_guard hold(mutex_);
  cut_short_ = true;
  // What runs is given up at once, not only once a settle gets to it.
  given_up_.store(true, std::memory_order_release);
  idle_.notify_all();
}

std::size_t NotificationPool::settle(std::chrono::milliseconds limit) {
  std::deque<Job> left;
  std::size_t not_done = 0;
  std::size_t unreported = 0;
  {
    std::unique_lock hold(mutex_);
    idle_.wait_for(hold, limit, [this] { return cut_short_ || (running_ == 0 && waiting_.empty()); });
    closed_ = true;
    not_done = running_ + waiting_.size() + ended_given_up_;
    left = std::exchange(waiting_, {});
    unreported = std::exchange(unreported_drops_, 0);
    given_up_.store(true, std::memory_order_release);
  }
  if (unreported > 0) report_(unreported);
  for (Job& job : left) job.drop();
  std::call_once(joined_, [this] { threads_.wait(); });
  return not_done;
}

}  // namespace vesk::runtime::notify
