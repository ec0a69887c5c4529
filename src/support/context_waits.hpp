// The waits that the objects made on one execution context hold: the
// receives of a channel, the queued acquires of a semaphore. When that
// context shuts down (an io_context destroyed or shut down), the waits still
// queued are destroyed without running, as asio destroys its own pending
// operations: a wait's handler owns its coroutine's frames, which may own the
// object waited on, and that cycle would otherwise outlive the context.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace vesk::rt::detail {

namespace asio = boost::asio;

// An object whose queued waits go with its execution context (that of the
// executor it is made with).
class ContextWaits {
 public:
  ContextWaits(const ContextWaits&) = delete;
  ContextWaits& operator=(const ContextWaits&) = delete;

 protected:
  explicit ContextWaits(const asio::any_io_executor& executor);
  ~ContextWaits();
  // Moves the queued waits (and nothing else) into `out`; under the
  // registry's lock, so the object is not destroyed meanwhile.
  virtual void take_waiting(std::vector<std::shared_ptr<void>>& out) = 0;

 private:
  friend class ContextWaitsRegistry;
  // Null once the registry's context has shut down (or for a member made with
  // no executor).
  std::atomic<class ContextWaitsRegistry*> registry_{nullptr};
  ContextWaits* prev_ = nullptr;
  ContextWaits* next_ = nullptr;
};

class ContextWaitsRegistry final : public asio::execution_context::service {
 public:
  using key_type = ContextWaitsRegistry;
  static inline asio::execution_context::id id;
  explicit ContextWaitsRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
  void add(ContextWaits* member);
  void remove(ContextWaits* member);

 private:
  void shutdown() override;
  std::mutex mu_;
  ContextWaits* first_ = nullptr;  // under mu_: an intrusive list, no allocation per member
};

}  // namespace vesk::rt::detail
