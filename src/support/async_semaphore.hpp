// A counting semaphore for coroutines: permits handed out first come, first
// served, waits that hold no thread and leave the queue at their cancellation
// or with their execution context.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "support/context_waits.hpp"

namespace vesk::rt {

namespace asio = boost::asio;

// A counting semaphore for coroutines: `acquire` waits, without holding a
// thread, until one of the permits is free, and the returned permit gives it
// back when destroyed. Waiters are served first come, first served. A
// cancelled wait (its coroutine's cancellation) leaves the queue at once
// and ends with `operation_aborted`, however many others wait: serve's stop
// cancels thousands of evaluations waiting for a place. Waits still queued
// when the context of `ex` shuts down are destroyed with it, as asio's own
// pending operations are (see ContextWaits): an interrupted call's runtime
// takes the evaluations waiting for places with it. Thread-safe.
class AsyncSemaphore final : public detail::ContextWaits {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back();
    }

   private:
    AsyncSemaphore* owner_ = nullptr;
  };

  // `permits` of at least 1; `ex` runs the completions of waits whose
  // handler names no executor.
  AsyncSemaphore(asio::any_io_executor ex, std::size_t permits)
      : detail::ContextWaits(ex), executor_(std::move(ex)), free_(permits < 1 ? 1 : permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A free permit now, or none (and nothing changes).
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return std::nullopt;
    --free_;
    return Permit(this);
  }

  // The wait as an asynchronous operation, `void(error_code, Permit)`.
  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, Permit)>(
        [this](auto handler) { this->start_wait(std::move(handler)); }, token);
  }

  // A permit: at once when one is free, else in turn.
  asio::awaitable<Permit> acquire() {
    if (auto permit = try_acquire()) co_return std::move(*permit);
    co_return co_await async_acquire(asio::use_awaitable);
  }

 private:
  // A queued wait. Whoever takes it off the queue (a permit given back, or
  // its cancellation) finishes it, once.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void finish(boost::system::error_code error, Permit permit) noexcept = 0;
    std::list<std::shared_ptr<Waiter>>::iterator at;  // its place in `waiting_`, while queued
    bool queued = false;                              // under mu_
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    HandlerWaiter(Handler h, const asio::any_io_executor& fallback)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked)) {}
    // The handler runs on its own executor, where its cancellation slot is
    // used, and the slot is cleared there before the handler runs.
    // Never throws (it runs where a permit is given back, in a destructor):
    // where no memory is left for the hand-over, the wait is dropped with its
    // handler, and so is the permit, which goes on to the next waiter.
    void finish(boost::system::error_code error, Permit permit) noexcept override {
      auto ex = std::move(work);
      try {
        asio::post(ex, [h = std::move(handler), error, permit = std::move(permit)]() mutable {
          asio::get_associated_cancellation_slot(h).clear();
          std::move(h)(error, std::move(permit));
        });
      } catch (...) {
      }
    }
    Handler handler;
    asio::any_io_executor work;
  };

  // In the cancellation slot of a queued wait.
  struct Cancel {
    AsyncSemaphore* owner;
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      const auto w = waiter.lock();
      if (!w) return;
      {
        std::lock_guard lock(owner->mu_);
        if (!w->queued) return;  // a permit reached it first
        w->queued = false;
        owner->waiting_.erase(w->at);
      }
      w->finish(asio::error::operation_aborted, Permit());
    }
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<HandlerWaiter<Handler>>(std::move(handler), executor_);
    {
      std::lock_guard lock(mu_);
      if (free_ > 0) {
        --free_;
      } else {
        waiter->queued = true;
        waiter->at = waiting_.insert(waiting_.end(), waiter);
        if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this, waiter});
        return;
      }
    }
    waiter->finish({}, Permit(this));
  }

  void take_waiting(std::vector<std::shared_ptr<void>>& out) override {
    std::lock_guard lock(mu_);
    for (auto& w : waiting_) {
      w->queued = false;
      out.push_back(std::move(w));
    }
    waiting_.clear();
  }

  // A permit goes to the first waiter, or back to the free ones.
  void give_back() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      next->queued = false;
    }
    next->finish({}, Permit(this));
  }

  asio::any_io_executor executor_;
  std::mutex mu_;
  std::size_t free_;                              // under mu_; nonzero only while none waits
  std::list<std::shared_ptr<Waiter>> waiting_;  // under mu_, oldest first
};

}  // namespace vesk::rt
