// The room for children (internal to the process runner): how many starts
// count against it now, and who waits for it in which order.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "support/async.hpp"
#include "support/process.hpp"

namespace vesk::process::detail {

// The starts that count against the room, in the order they were taken, and
// the starts that wait for it in order. A start stops counting when its
// ticket is given back or once it is kRoomAge old: the room only spreads
// bursts. Any thread takes and gives back; a waiting start is rung through
// a bell of its own and then looks at where it stands, so the room never
// runs anyone's code under its lock and a ring lost to a cancelled receive
// loses nothing. The first in line also wakes on its own timer when the
// oldest counted start ages out; nothing else ticks.
class ChildRoom {
 public:
  using Clock = std::chrono::steady_clock;

  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : bell(ex, 1) {}
    rt::Signal bell;
    std::optional<std::uint64_t> granted;  // under the room's mutex: the ticket handed over
  };

  // Where a waiter stands.
  struct Standing {
    std::optional<RoomTicket> ticket;            // handed over: the wait is done
    std::optional<Clock::time_point> ages_at;    // first in line: when the oldest start stops counting
    std::size_t running = 0;                     // the starts that count
    std::size_t room = 0;
  };

  // Room at once, when there is some and nobody waits for it.
  std::optional<RoomTicket> try_take();

  // Room at once (a held ticket), or the place in line to wait as.
  std::variant<RoomTicket, std::shared_ptr<Waiter>> take_or_queue(const asio::any_io_executor& ex);

  Standing look(const std::shared_ptr<Waiter>& waiter);

  // A wait given up: its place in line, or the room handed over to it, goes
  // to the next.
  void withdraw(const std::shared_ptr<Waiter>& waiter);

  // True the first time `asset` is warned about while the room stays full.
  bool first_warning(const std::string& asset);

  void give_back(std::uint64_t number);

 private:
  struct Start {
    Clock::time_point at;
    bool counted = true;
  };

  std::variant<RoomTicket, std::shared_ptr<Waiter>> take(const asio::any_io_executor* queue_on);

  std::uint64_t take_locked(Clock::time_point now);

  // Forgets the starts given back or past their age, from the oldest on.
  void age_locked(Clock::time_point now);

  // Hands the room there is to the first in line; the one first in line
  // afterwards is rung too, to watch the ages from now on.
  void grant_locked(std::size_t room, Clock::time_point now, std::vector<std::shared_ptr<Waiter>>& woken);

  static void ring(const std::vector<std::shared_ptr<Waiter>>& woken);

  std::mutex mu_;
  std::deque<Start> starts_;  // under mu_; taken in this order, numbered from base_
  std::uint64_t base_ = 0;    // under mu_
  std::size_t counted_ = 0;   // under mu_; the starts in starts_ that still count
  std::deque<std::shared_ptr<Waiter>> waiting_;  // under mu_
  std::set<std::string> warned_;  // under mu_; the assets warned about while the room stays full
};

}  // namespace vesk::process::detail
