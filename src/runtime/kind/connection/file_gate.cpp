/*
 * Implements a per-key reader–writer gate that coroutines await for a turn. acquire either enters
 * a key's slot at once or queues a Waiter, which grant_queued later marks granted under the mutex
 * and then signals. release (from a Permit) and leave (from an abandoned wait) both give a turn
 * back, grant the queue's front in order and forget idle slots. Slot and Waiter state is read and
 * written only under mu_, while signals are sent after it is let go. database_key makes the key
 * that the process-wide gate uses for a path.
 */
#include "runtime/kind/connection/file_gate.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"

namespace vesk::runtime::kind::connection {
namespace {

constexpr std::string_view kTarget = "vesk_core::runtime::kind::connection::file_gate";

}  // namespace

struct KeyedGate::Waiter {
  Waiter(asio::any_io_executor ex, Access access) : ready(std::move(ex), 1), access(access) {}
  rt::Signal ready;
  const Access access;
  // Set before ready is sent to, so a waiter whose receive missed the signal still learns of its
  // turn here.
  bool granted = false;  // under the gate's mutex
};

KeyedGate::Permit::Permit(Permit&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), key_(std::move(other.key_)), access_(other.access_) {}

KeyedGate::Permit& KeyedGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The current hold is given back first; the self-move guard keeps a permit from dropping its
    // own hold.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    key_ = std::move(other.key_);
    access_ = other.access_;
  }
  return *this;
}

KeyedGate::Permit::~Permit() { release(); }

void KeyedGate::Permit::release() {
  // Clearing gate_ first means an explicit release followed by the destructor gives the turn back
  // only once.
  if (KeyedGate* gate = std::exchange(gate_, nullptr)) gate->release(key_, access_);
}

void KeyedGate::Slot::enter(Access access) {
  if (access == Access::Read) ++readers;
  else writer = true;
}

void KeyedGate::Slot::exit(Access access) {
  if (access == Access::Read) --readers;
  else writer = false;
}

// Clamping makes a bound of 0 act as 1, so readers are never shut out for good.
KeyedGate::KeyedGate(std::size_t max_readers) : max_readers_(std::max<std::size_t>(max_readers, 1)) {}

bool KeyedGate::admits(const Slot& slot, Access access) const {
  if (slot.writer) return false;
  // With max_readers_ 2 and 2 readers in, a third reader is refused; a writer needs no readers and
  // no writer.
  return access == Access::Read ? slot.readers < max_readers_ : slot.readers == 0;
}

void KeyedGate::grant_queued(Slot& slot, std::vector<std::shared_ptr<Waiter>>& woken) {
  // Stops at the first waiter that cannot enter, so a queued writer keeps back the readers behind
  // it.
  while (!slot.queue.empty() && admits(slot, slot.queue.front()->access)) {
    auto next = std::move(slot.queue.front());
    slot.queue.pop_front();
    slot.enter(next->access);
    next->granted = true;
    woken.push_back(std::move(next));
  }
  // An empty queue resets the warned assets, so a later long wait is logged again.
  if (slot.queue.empty()) slot.warned.clear();
}

void KeyedGate::drop_if_idle(const std::string& key) {
  auto it = slots_.find(key);
  if (it != slots_.end() && it->second.readers == 0 && !it->second.writer && it->second.queue.empty())
    slots_.erase(it);
}

void KeyedGate::wake(const std::vector<std::shared_ptr<Waiter>>& woken) {
  // Outside the mutex: completing a receive may resume its waiter here.
  for (const auto& waiter : woken) waiter->ready.try_send(boost::system::error_code{});
}

void KeyedGate::release(const std::string& key, Access access) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    // An unknown key has nothing to give back.
    if (it == slots_.end()) return;
    it->second.exit(access);
    grant_queued(it->second, woken);
    drop_if_idle(key);
  }
  wake(woken);
}

void KeyedGate::leave(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    Slot& slot = it->second;
    if (waiter->granted) {
      // Granted to a waiter that is gone: give the turn back.
      slot.exit(waiter->access);
    } else {
      std::erase(slot.queue, waiter);
    }
    // Either way someone queued behind it may now enter: a writer that left
    // the front of the queue no longer holds back the readers after it.
    grant_queued(slot, woken);
    drop_if_idle(key);
  }
  wake(woken);
}

bool KeyedGate::granted(const std::shared_ptr<Waiter>& waiter) const {
  std::lock_guard lock(mu_);
  return waiter->granted;
}

bool KeyedGate::first_warning(const std::string& key, const std::shared_ptr<Waiter>& waiter,
                              const std::string& asset) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end() || waiter->granted) return false;
  return it->second.warned.insert(asset).second;
}

asio::awaitable<KeyedGate::Permit> KeyedGate::acquire(std::string key, Access access, std::optional<GateWaiter> who) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    // operator[] creates the slot on first use; drop_if_idle removes it once idle.
    Slot& slot = slots_[key];
    // A newcomer enters only when the queue is empty, so it never passes those already waiting
    // even when admits would let it.
    if (slot.queue.empty() && admits(slot, access)) {
      slot.enter(access);
    } else {
      waiter = std::make_shared<Waiter>(ex, access);
      slot.queue.push_back(waiter);
    }
  }
  if (!waiter) co_return Permit(this, std::move(key), access);
  // Leaves the queue when the wait ends any other way than by being granted.
  struct Leave {
    KeyedGate* gate;
    const std::string* key;
    const std::shared_ptr<Waiter>* waiter;
    bool armed = true;
    // Runs when the coroutine is destroyed or the wait throws; leave then either returns a turn
    // granted meanwhile or unqueues the waiter.
    ~Leave() {
      if (armed) gate->leave(*key, *waiter);
    }
  } guard{this, &key, &waiter};
  boost::system::error_code ec;
  bool woken = false;
  if (who && who->patience < rt::kNeverFires) {
    // Until the waiter's own time-out has passed, the wait races a timer;
    // then, once warned, it waits on alone. A ring taken by the receive that
    // lost the race is not lost: `granted` says so.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex);
    timer.expires_after(who->patience);
    auto first = co_await (waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
      std::tie(ec) = std::get<0>(first);
      woken = true;
    } else {
      std::tie(ec) = std::get<1>(first);
      // A timer error means the wait was cancelled: no second receive is made, and unless granted
      // the acquire throws.
      woken = static_cast<bool>(ec);  // cancelled
      // The warning is logged only when the timer really ran out, and once per asset while the
      // queue stays non-empty.
      if (!ec && first_warning(key, waiter, who->asset))
        vesk::log::warn(kTarget, "waiting for a DuckDB file's turn", {{"asset", who->asset}, {"path", key}});
    }
  }
  // Skipped when already granted, since the receive that lost the race may have taken the signal.
  if (!woken && !granted(waiter)) std::tie(ec) = co_await waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mu_);
    // Checked under the mutex: only a granted waiter owns a turn, and only then is the guard
    // disarmed so leave is not called.
    if (waiter->granted) guard.armed = false;
  }
  // The armed guard's destructor calls leave during unwinding.
  if (guard.armed) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  co_return Permit(this, std::move(key), access);
}

KeyedGate::State KeyedGate::state(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(std::string(key));
  // An unknown key reads as all zeros.
  if (it == slots_.end()) return {};
  return State{it->second.readers, it->second.writer, it->second.queue.size()};
}

bool KeyedGate::is_held(std::string_view key) const {
  const State now = state(key);
  return now.readers > 0 || now.writer;
}

KeyedGate& file_gate() {
  // A function-local static is built once, on the first call, even when several threads call at
  // the same time.
  static KeyedGate gate(kMaxReadersPerFile);
  return gate;
}

bool in_memory_database(std::string_view path) { return path.starts_with(":memory:"); }

std::optional<std::string> database_key(std::string_view path) {
  namespace stdfs = std::filesystem;
  // Any ":memory:" prefix counts, so ":memory:name" gets no key either.
  if (in_memory_database(path)) return std::nullopt;
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(stdfs::path(path), ec);
  // The key falls back step by step: the path as given if absolute fails, the lexically normalized
  // absolute path if canonicalizing fails; "./db.duckdb" run in /work becomes "/work/db.duckdb".
  if (ec) return std::string(path);
  stdfs::path canonical = stdfs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal().string();
  return canonical.string();
}

}  // namespace vesk::runtime::kind::connection
