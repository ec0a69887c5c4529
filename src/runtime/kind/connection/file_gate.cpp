#include "runtime/kind/connection/file_gate.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vesk::runtime::kind::connection {

struct KeyedGate::Waiter {
  explicit Waiter(asio::any_io_executor ex) : ready(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
  bool granted = false;  // under the gate's mutex
};

KeyedGate::Permit::Permit(Permit&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), key_(std::move(other.key_)) {}

KeyedGate::Permit& KeyedGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

KeyedGate::Permit::~Permit() { release(); }

void KeyedGate::Permit::release() {
  if (KeyedGate* gate = std::exchange(gate_, nullptr)) gate->hand_on(key_);
}

void KeyedGate::hand_on(const std::string& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    if (it->second.queue.empty()) {
      slots_.erase(it);
      return;
    }
    next = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    next->granted = true;
  }
  // Outside the lock: completing the receive may resume the waiter here.
  next->ready.try_send(boost::system::error_code{});
}

void KeyedGate::leave(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    if (waiter->granted) {
      granted = true;
    } else if (auto it = slots_.find(key); it != slots_.end()) {
      auto& queue = it->second.queue;
      for (auto w = queue.begin(); w != queue.end(); ++w) {
        if (*w == waiter) {
          queue.erase(w);
          break;
        }
      }
    }
  }
  if (granted) hand_on(key);  // granted to a waiter that is gone: pass it on
}

asio::awaitable<KeyedGate::Permit> KeyedGate::acquire(std::string key) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto [it, first] = slots_.try_emplace(key);
    if (!first) {
      waiter = std::make_shared<Waiter>(ex);
      it->second.queue.push_back(waiter);
    }
  }
  if (!waiter) co_return Permit(this, std::move(key));
  // Leaves the queue when the wait ends any other way than by being granted.
  struct Leave {
    KeyedGate* gate;
    const std::string* key;
    const std::shared_ptr<Waiter>* waiter;
    bool armed = true;
    ~Leave() {
      if (armed) gate->leave(*key, *waiter);
    }
  } guard{this, &key, &waiter};
  auto [ec] = co_await waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mu_);
    if (waiter->granted) guard.armed = false;
  }
  if (guard.armed) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  co_return Permit(this, std::move(key));
}

bool KeyedGate::is_held(std::string_view key) const {
  std::lock_guard lock(mu_);
  return slots_.contains(std::string(key));
}

std::size_t KeyedGate::waiting(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(std::string(key));
  return it == slots_.end() ? 0 : it->second.queue.size();
}

KeyedGate& file_gate() {
  static KeyedGate gate;
  return gate;
}

std::optional<std::string> database_key(std::string_view path) {
  namespace stdfs = std::filesystem;
  if (path.starts_with(":memory:")) return std::nullopt;
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(stdfs::path(path), ec);
  if (ec) return std::string(path);
  stdfs::path canonical = stdfs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal().string();
  return canonical.string();
}

}  // namespace vesk::runtime::kind::connection
