// A channel between threads whose receives are awaited by coroutines, and the
// one-way Signal made of it. Its channels are known to their execution context
// (ContextWaits), so receives still waiting when that context goes are
// destroyed with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

#include "support/context_waits.hpp"
#include "support/lean_queue.hpp"

namespace vesk::rt {

namespace asio = boost::asio;

template <class Signature>
class Channel;


// A channel between threads: `try_send` from any thread, `async_receive`
// awaited by a coroutine (cancellable, as in `a || b`), `try_receive` for
// what is there now. A message is `(error_code, Args...)`; a receive ending
// with a set code throws it under `use_awaitable`, as any asio operation.
//
// A message is never dropped by the channel: `try_send` is refused only
// while the buffer holds `capacity` messages, and a receive that is
// cancelled, also one cancelled after a message reached it but before its
// handler ran, ends with `channel_cancelled` and leaves the message for the
// next receive. (Asio's experimental channel refuses every `try_send` after a
// cancelled receive until the next receive starts: a signal sent in between
// would be lost.)
//
// The buffer holds no memory until used (see LeanQueue): thousands of idle
// controllers each keep one. A receive's handler always runs on its own
// executor (by default the channel's), never inside `try_send`, which may be
// called under its caller's lock.
template <class... Args>
class Channel<void(boost::system::error_code, Args...)> final : public detail::ContextWaits {
 public:
  using executor_type = asio::any_io_executor;
  using Message = std::tuple<boost::system::error_code, Args...>;

  // `capacity`: the messages held while no receive waits.
  Channel(executor_type executor, std::size_t capacity)
      : detail::ContextWaits(executor), executor_(std::move(executor)), capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Receives still waiting end with `channel_cancelled`.
  ~Channel() {
    std::list<std::shared_ptr<Waiter>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(waiting_);
      for (const auto& w : left) {
        w->orphaned.store(true, std::memory_order_release);
        w->queued = false;
        w->message.emplace(cancelled());
      }
    }
    for (const auto& w : left) w->complete(w);
  }

  const executor_type& get_executor() const { return executor_; }

  // The message goes to the oldest waiting receive, or into the buffer;
  // false, and nothing changes, when the buffer is full.
  template <class... Values>
  bool try_send(boost::system::error_code ec, Values&&... values) {
    std::shared_ptr<Waiter> to;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        if (buffer_.size() >= capacity_) return false;
        buffer_.push_back(Message(ec, std::forward<Values>(values)...));
        return true;
      }
      to = take_first_waiter();
      to->message.emplace(ec, std::forward<Values>(values)...);
      to->sent = true;
    }
    to->complete(to);
    return true;
  }

  // Calls `handler` with the oldest buffered message, at once; false when
  // there is none.
  template <class Handler>
  bool try_receive(Handler&& handler) {
    std::optional<Message> message;
    {
      std::lock_guard lock(mu_);
      if (buffer_.empty()) return false;
      message.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
    }
    std::apply(std::forward<Handler>(handler), std::move(*message));
    return true;
  }

  // The next message, `void(error_code, Args...)`.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, Args...)>(
        [this](auto handler) { this->start_receive(std::move(handler)); }, token);
  }

 private:
  // A receive. Once it has left the queue (a message reached it, or its
  // cancellation), its completion is on its way to its executor; until it
  // runs, the cancellation may still take the message back.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::shared_ptr<Waiter> self) noexcept = 0;
    std::optional<Message> message;
    typename std::list<std::shared_ptr<Waiter>>::iterator at;  // its place in `waiting_`, while queued
    bool queued = false;                                       // under mu_
    bool sent = false;  // under mu_: `message` came from a sender (or the buffer)
    std::atomic<bool> orphaned{false};  // the channel is gone
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    HandlerWaiter(Handler h, const executor_type& fallback)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked)) {}
    // The handler runs on its own executor, where its cancellation slot is
    // used: the slot is cleared there before the handler runs, and the
    // message is read there, after any cancellation that came first.
    // Never throws: where no memory is left for the hand-over, the receive
    // is dropped, and with its handler the frames of the coroutine that
    // waited (whose task then ends as lost; see TaskEnd).
    void complete(std::shared_ptr<Waiter> self) noexcept override {
      auto ex = std::move(work);
      try {
        asio::post(ex, [self = std::move(self), this]() mutable {
          asio::get_associated_cancellation_slot(handler).clear();
          Handler h = std::move(handler);
          Message m = std::move(*this->message);
          self.reset();
          std::apply(std::move(h), std::move(m));
        });
      } catch (...) {
      }
    }
    Handler handler;
    asio::any_io_executor work;
  };

  // In the cancellation slot of a receive, until its handler runs.
  struct Cancel {
    Channel* owner;
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      const auto w = waiter.lock();
      if (!w || w->orphaned.load(std::memory_order_acquire)) return;
      std::shared_ptr<Waiter> next;  // what completes now, if any
      {
        std::lock_guard lock(owner->mu_);
        if (w->queued) {
          w->queued = false;
          owner->waiting_.erase(w->at);
          w->message.emplace(cancelled());
          next = w;
        } else if (w->sent) {
          // A message reached it and its handler has not run: the message
          // goes to the next receive instead, and the completion on its way
          // ends cancelled.
          w->sent = false;
          Message back = std::move(*w->message);
          w->message.emplace(cancelled());
          if (!owner->waiting_.empty()) {
            next = owner->take_first_waiter();
            next->message.emplace(std::move(back));
            next->sent = true;
          } else {
            std::vector<Message> front;
            front.push_back(std::move(back));
            owner->buffer_.push_front(std::move(front));
          }
        } else {
          return;  // it already ends cancelled
        }
      }
      if (next) next->complete(next);
    }
  };

  void take_waiting(std::vector<std::shared_ptr<void>>& out) override {
    std::lock_guard lock(mu_);
    for (auto& w : waiting_) {
      w->queued = false;
      w->orphaned.store(true, std::memory_order_release);
      out.push_back(std::move(w));
    }
    waiting_.clear();
  }

  static Message cancelled() {
    Message m{};
    std::get<0>(m) = asio::experimental::error::channel_cancelled;
    return m;
  }

  // Under mu_, with one waiting.
  std::shared_ptr<Waiter> take_first_waiter() {
    std::shared_ptr<Waiter> w = std::move(waiting_.front());
    waiting_.pop_front();
    w->queued = false;
    return w;
  }

  template <class Handler>
  void start_receive(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::allocate_shared<HandlerWaiter<Handler>>(asio::recycling_allocator<void>(), std::move(handler),
                                                                executor_);
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this, waiter});
    {
      std::lock_guard lock(mu_);
      if (buffer_.empty()) {
        waiter->queued = true;
        waiter->at = waiting_.insert(waiting_.end(), waiter);
        return;
      }
      waiter->message.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      waiter->sent = true;
    }
    waiter->complete(waiter);
  }

  const executor_type executor_;
  const std::size_t capacity_;
  std::mutex mu_;
  LeanQueue<Message> buffer_;                     // under mu_; empty while any receive waits
  std::list<std::shared_ptr<Waiter>> waiting_;  // under mu_, oldest first
};

// A one-way signal: `try_send(error_code{})`, awaited with `async_receive`.
using Signal = Channel<void(boost::system::error_code)>;

}  // namespace vesk::rt
