// The room for children (internal to the process runner): the starts that
// count against it now, the descriptors that children hold, and who waits for
// it in which order.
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

// Two things are counted, and a start waits for both.
//
// Starts: those taken in the order they were taken; a start stops counting
// when its child is no longer awaited or once it is kRoomAge old, so this
// only spreads bursts.
//
// Descriptors: what each child holds in this process (see RoomTicket), out
// of descriptor_budget(). Those of children still awaited, and of starts
// under way, count against the children's budget; those that leftovers nobody
// awaits still hold (a step's output pipes) against the leftovers' reserve,
// and what passes that reserve against the children's budget too. A start
// goes when its descriptors fit, or when no awaited child holds any (nothing
// would give any back: a full table is then a real error). A start that met
// a full table anyway (the host holds more than its reserve) sets a ceiling
// at what the children that started hold: the next start waits until they
// have given back what it takes, or the ceiling has lapsed (kCeilingAge).
//
// Any thread takes and gives back; a waiting start is rung through a bell of
// its own and then looks at where it stands, so the room never runs anyone's
// code under its lock and a ring lost to a cancelled receive loses nothing.
// The first in line also wakes on its own timer when the oldest counted start
// ages out or the ceiling lapses; nothing else ticks.
class ChildRoom {
 public:
  using Clock = std::chrono::steady_clock;

  // What a waiter was handed: its start's number and its descriptors.
  struct Grant {
    std::uint64_t number = 0;
    std::size_t descriptors = 0;
  };

  struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::size_t need) : bell(ex, 1), need(need) {}
    rt::Signal bell;
    const std::size_t need;       // the descriptors its start takes
    std::optional<Grant> granted;  // under the room's mutex: handed over
  };

  // Where a waiter stands.
  struct Standing {
    std::optional<RoomTicket> ticket;            // handed over: the wait is done
    std::optional<Clock::time_point> wake_at;    // first in line: when a start ages out or the ceiling lapses
    std::size_t running = 0;                     // the starts that count
    std::size_t room = 0;
    std::size_t descriptors = 0;                 // held against the children's budget
    std::size_t budget = 0;
  };

  // How long a ceiling set by a full descriptor table holds at most: then a
  // start tries the table again.
  static constexpr std::chrono::milliseconds kCeilingAge{1000};

  // Room for a start taking `need` descriptors at once, when there is some
  // and nobody waits for it.
  std::optional<RoomTicket> try_take(std::size_t need);

  // Room at once (a held ticket), or the place in line to wait as: at its
  // end, or at its front for a start that had its turn and met a full table.
  std::variant<RoomTicket, std::shared_ptr<Waiter>> take_or_queue(const asio::any_io_executor& ex, std::size_t need,
                                                                  bool front);

  // `need` descriptors counted at once, without a wait: a child started
  // without a ticket is counted all the same.
  RoomTicket force(std::size_t need);

  Standing look(const std::shared_ptr<Waiter>& waiter);

  // A wait given up: its place in line, or the room handed over to it, goes
  // to the next.
  void withdraw(const std::shared_ptr<Waiter>& waiter);

  // True the first time `asset` is warned about while the line stays.
  bool first_warning(const std::string& asset);

  // A start (its ticket already given back) met a full descriptor table:
  // true when awaited children that started hold descriptors, and the next
  // start then waits until they give back what it takes. False: nothing
  // would give any back, the full table is a real error.
  bool refused();

  // What a ticket's child holds, as it changes (under its watch's lock):
  // `descriptors` once it started; one fewer as each is closed; its start
  // given back and what it still holds moved to the leftovers once nobody
  // awaits it.
  static void settle(RoomTicket& ticket, std::size_t descriptors);
  static void close_one(RoomTicket& ticket);
  static void leave(RoomTicket& ticket);

  // Everything `ticket` holds goes back.
  void give_back(RoomTicket& ticket);

  // Diagnostics and tests: the descriptors held by awaited children and
  // starts, and by leftovers.
  std::size_t held() const;
  std::size_t left() const;

 private:
  struct Start {
    Clock::time_point at;
    bool counted = true;
  };

  std::variant<RoomTicket, std::shared_ptr<Waiter>> take(std::size_t need, const asio::any_io_executor* queue_on,
                                                         bool front);

  // Whether a start of `need` descriptors goes now.
  bool fits_locked(std::size_t need, std::size_t room, const DescriptorBudget& budget) const;

  // Counts a start of `need` descriptors; its number.
  std::uint64_t take_locked(std::size_t need, Clock::time_point now);

  // Forgets the starts given back or past their age, from the oldest on, and
  // a ceiling that has lapsed.
  void age_locked(Clock::time_point now);

  void end_start_locked(std::uint64_t number);

  // Hands the room there is to the first in line; the one first in line
  // afterwards is rung too, to watch the ages from now on.
  void grant_locked(std::size_t room, const DescriptorBudget& budget, Clock::time_point now,
                    std::vector<std::shared_ptr<Waiter>>& woken);

  // After descriptors or a start came back: the next in line, and the
  // leftovers' warning. Called without the lock.
  void after_give_back() noexcept;
  void next_in_line();

  static void ring(const std::vector<std::shared_ptr<Waiter>>& woken);

  mutable std::mutex mu_;
  std::deque<Start> starts_;  // under mu_; taken in this order, numbered from base_
  std::uint64_t base_ = 0;    // under mu_
  std::size_t counted_ = 0;   // under mu_; the starts in starts_ that still count
  std::size_t held_ = 0;      // under mu_; descriptors of awaited children and starts
  std::size_t starting_ = 0;  // under mu_; those of starts not yet made (part of held_)
  std::size_t left_ = 0;      // under mu_; descriptors of leftovers
  std::optional<std::size_t> ceiling_;  // under mu_; set by a full table
  Clock::time_point ceiling_until_{};   // under mu_
  bool leftovers_warned_ = false;       // under mu_; the leftovers passed their reserve
  std::deque<std::shared_ptr<Waiter>> waiting_;  // under mu_
  std::set<std::string> warned_;  // under mu_; the assets warned about while the line stays
};

// Waits in `room`'s line for a start of `need` descriptors (see
// wait_for_room); `since` is when the start began to wait (for the warning),
// `front` puts it first in line.
asio::awaitable<ProcessResult<RoomTicket>> wait_in_line(ChildRoom* room, std::size_t need,
                                                        std::optional<RoomWaiter> who,
                                                        ChildRoom::Clock::time_point since, bool front);

}  // namespace vesk::process::detail
