#include "support/child_room.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/children.hpp"
#include "support/log.hpp"
#include "support/process_spawn.hpp"

namespace vesk::process {
namespace {

// Beyond some dozens per core, children only share the cores: thousands of
// short commands started at once all take longer and end in one clump,
// where a few hundred at a time each end soon and the next start at once
// (5,000 `true` due together on 4 cores: their next round waits 380 ms for
// a start with room for 2,500, 30 ms with room for 256). Under the usual
// open-file limit an eighth of it spreads them better still (1,000 `true`
// due every 10 s on 8 cores in serve: a median wait of 55 ms with room for
// 128, 105 ms with room for 512), at the cost of starting long-running
// children at 128 a second. What children hold of the descriptors is
// counted on its own (descriptor_budget).
std::size_t room_under(const DescriptorBudget& budget) {
  constexpr std::size_t kChildrenPerCore = 64;
  return std::min(std::max<std::size_t>(1, budget.limit / 8), kChildrenPerCore * rt::usable_cores());
}

}  // namespace

std::size_t child_room() { return room_under(descriptor_budget()); }

DescriptorBudget descriptor_budget(std::size_t soft_limit) {
  constexpr std::size_t kMostCounted = std::size_t{1} << 20;
  const std::size_t limit = std::min(soft_limit, kMostCounted);
  // What the host needs besides children does not grow with the limit: a
  // quarter of the usual 1,024 covers the log database, locks and readiness
  // files written at once by a full blocking pool, HTTP requests and the
  // host's own files; half of a small limit, where the host's own files are
  // most of it.
  const std::size_t reserve = limit <= 128 ? limit / 2 : std::clamp<std::size_t>(limit / 4, 64, 1024);
  const std::size_t leftovers = (limit - reserve) / 8;
  return DescriptorBudget{limit, reserve, leftovers, limit - reserve - leftovers};
}

DescriptorBudget descriptor_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptor_budget(1024);  // as under the usual limit
  if (limit.rlim_cur == RLIM_INFINITY) return descriptor_budget(SIZE_MAX);
  return descriptor_budget(static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, SIZE_MAX)));
}

std::size_t descriptors_to_start(const Command& cmd) {
  std::size_t pipes = 0;
  std::size_t nulls = 0;
  for (const Stdio mode : {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode}) {
    if (mode == Stdio::Pipe) ++pipes;
    if (mode == Stdio::Null) ++nulls;
  }
  const std::size_t outputs = pipes - (cmd.stdin_mode == Stdio::Pipe ? 1 : 0);
  // Both ends of each pipe here; in the child, before it runs, a copy of
  // each pipe's end and the null device, in its copy of this table.
  return std::max(3 * pipes + nulls, outputs + 1);
}

namespace detail {

std::optional<RoomTicket> ChildRoom::try_take(std::size_t need) {
  auto taken = take(need, nullptr, false);
  if (auto* ticket = std::get_if<RoomTicket>(&taken); ticket != nullptr && ticket->held()) return std::move(*ticket);
  return std::nullopt;
}

std::variant<RoomTicket, std::shared_ptr<ChildRoom::Waiter>> ChildRoom::take_or_queue(const asio::any_io_executor& ex,
                                                                                      std::size_t need, bool front) {
  return take(need, &ex, front);
}

RoomTicket ChildRoom::force(std::size_t need) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  age_locked(now);
  return RoomTicket(this, take_locked(need, now), need);
}

ChildRoom::Standing ChildRoom::look(const std::shared_ptr<Waiter>& waiter) {
  const DescriptorBudget budget = descriptor_budget();  // a system call: not under the lock
  const std::size_t room = room_under(budget);
  std::vector<std::shared_ptr<Waiter>> woken;
  Standing out;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    age_locked(now);
    grant_locked(room, budget, now, woken);
    if (waiter->granted) {
      const Grant grant = *std::exchange(waiter->granted, std::nullopt);
      out.ticket = RoomTicket(this, grant.number, grant.descriptors);
    } else if (!waiting_.empty() && waiting_.front() == waiter) {
      if (counted_ >= room && !starts_.empty()) out.wake_at = starts_.front().at + kRoomAge;
      if (ceiling_) out.wake_at = std::min(out.wake_at.value_or(ceiling_until_), ceiling_until_);
    }
    out.running = counted_;
    out.room = room;
    out.descriptors = held_ + (left_ > budget.leftovers ? left_ - budget.leftovers : 0);
    out.budget = budget.children;
  }
  ring(woken);
  return out;
}

void ChildRoom::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::optional<RoomTicket> handed;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiter->granted) {
      const Grant grant = *std::exchange(waiter->granted, std::nullopt);
      handed.emplace(RoomTicket(this, grant.number, grant.descriptors));
    } else if (const auto it = std::find(waiting_.begin(), waiting_.end(), waiter); it != waiting_.end()) {
      const bool first = it == waiting_.begin();
      waiting_.erase(it);
      if (waiting_.empty()) warned_.clear();
      // The next one in line watches the ages from now on.
      else if (first) next = waiting_.front();
    }
  }
  if (next) ring({next});
  // `handed` goes back here, to the next in line.
}

bool ChildRoom::first_warning(const std::string& asset) {
  std::lock_guard lock(mu_);
  return warned_.insert(asset).second;
}

bool ChildRoom::refused() {
  std::lock_guard lock(mu_);
  // What started children hold; other starts under way may fail as this one
  // did, and what they give back is not what a child gave back.
  const std::size_t running = held_ - starting_;
  if (running == 0) return false;
  ceiling_ = running;
  ceiling_until_ = Clock::now() + kCeilingAge;
  return true;
}

std::size_t ChildRoom::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ChildRoom::left() const {
  std::lock_guard lock(mu_);
  return left_;
}

void ChildRoom::settle(RoomTicket& ticket, std::size_t descriptors) {
  if (ticket.room_ == nullptr) return;
  {
    std::lock_guard lock(ticket.room_->mu_);
    if (!std::exchange(ticket.started_, true)) ticket.room_->starting_ -= ticket.held_;
    ticket.room_->held_ = ticket.room_->held_ - ticket.held_ + descriptors;
    ticket.held_ = descriptors;
  }
  ticket.room_->after_give_back();
}

void ChildRoom::close_one(RoomTicket& ticket) {
  if (ticket.room_ == nullptr) return;
  {
    std::lock_guard lock(ticket.room_->mu_);
    if (ticket.left_ > 0) {
      --ticket.left_;
      --ticket.room_->left_;
    } else if (ticket.held_ > 0) {
      --ticket.held_;
      --ticket.room_->held_;
      if (!ticket.started_) --ticket.room_->starting_;
    }
  }
  ticket.room_->after_give_back();
}

void ChildRoom::leave(RoomTicket& ticket) {
  if (ticket.room_ == nullptr) return;
  {
    std::lock_guard lock(ticket.room_->mu_);
    if (std::exchange(ticket.placed_, false)) ticket.room_->end_start_locked(ticket.number_);
    if (!std::exchange(ticket.started_, true)) ticket.room_->starting_ -= ticket.held_;
    ticket.room_->held_ -= ticket.held_;
    ticket.room_->left_ += ticket.held_;
    ticket.left_ += std::exchange(ticket.held_, 0);
  }
  ticket.room_->after_give_back();
}

void ChildRoom::give_back(RoomTicket& ticket) {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(ticket.placed_, false)) end_start_locked(ticket.number_);
    if (!std::exchange(ticket.started_, true)) starting_ -= ticket.held_;
    held_ -= std::exchange(ticket.held_, 0);
    left_ -= std::exchange(ticket.left_, 0);
  }
  after_give_back();
}

void ChildRoom::after_give_back() noexcept {
  // Called where a child is let go of, which must not fail: the count is
  // back already, and without memory only a ring or the warning is lost.
  try {
    next_in_line();
  } catch (...) {
  }
}

void ChildRoom::next_in_line() {
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty() && left_ == 0 && !leftovers_warned_) return;  // nothing to hand on or warn about
  }
  // The limit may have been raised meanwhile: as many as fit go on.
  const DescriptorBudget budget = descriptor_budget();
  const std::size_t room = room_under(budget);
  std::vector<std::shared_ptr<Waiter>> woken;
  std::optional<std::size_t> leftovers_short;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    age_locked(now);
    grant_locked(room, budget, now, woken);
    if (left_ > budget.leftovers && !leftovers_warned_) {
      leftovers_warned_ = true;
      leftovers_short = left_;
    } else if (leftovers_warned_ && left_ <= budget.leftovers / 2) {
      leftovers_warned_ = false;  // back within its reserve: warned again when it runs short again
    }
  }
  ring(woken);
  if (leftovers_short)
    log::warn(kTarget, "leftovers hold more descriptors than their reserve",
              {{"held", std::to_string(*leftovers_short)}, {"reserve", std::to_string(budget.leftovers)}});
}

std::variant<RoomTicket, std::shared_ptr<ChildRoom::Waiter>> ChildRoom::take(std::size_t need,
                                                                             const asio::any_io_executor* queue_on,
                                                                             bool front) {
  const DescriptorBudget budget = descriptor_budget();
  const std::size_t room = room_under(budget);
  std::vector<std::shared_ptr<Waiter>> woken;
  std::variant<RoomTicket, std::shared_ptr<Waiter>> out;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    age_locked(now);
    grant_locked(room, budget, now, woken);
    if (waiting_.empty() && fits_locked(need, room, budget)) {
      out = RoomTicket(this, take_locked(need, now), need);
    } else if (queue_on != nullptr) {
      auto waiter = std::make_shared<Waiter>(*queue_on, need);
      if (front) waiting_.push_front(waiter);
      else waiting_.push_back(waiter);
      out = std::move(waiter);
    }
  }
  ring(woken);
  return out;
}

bool ChildRoom::fits_locked(std::size_t need, std::size_t room, const DescriptorBudget& budget) const {
  if (counted_ >= room) return false;
  // Nothing awaited holds any: nothing would give any back, so it goes (and
  // a full table is then a real error).
  if (held_ == 0) return true;
  // Past a full table, only what started children gave back lets a start go.
  if (ceiling_ && held_ + need > *ceiling_) return false;
  const std::size_t over = left_ > budget.leftovers ? left_ - budget.leftovers : 0;
  return held_ + over + need <= budget.children;
}

std::uint64_t ChildRoom::take_locked(std::size_t need, Clock::time_point now) {
  starts_.push_back(Start{now});
  ++counted_;
  held_ += need;
  starting_ += need;
  return base_ + starts_.size() - 1;
}

void ChildRoom::age_locked(Clock::time_point now) {
  while (!starts_.empty() && (!starts_.front().counted || starts_.front().at + kRoomAge <= now)) {
    if (starts_.front().counted) --counted_;
    starts_.pop_front();
    ++base_;
  }
  if (ceiling_ && (held_ == starting_ || ceiling_until_ <= now)) ceiling_.reset();
}

void ChildRoom::end_start_locked(std::uint64_t number) {
  if (number < base_ || number - base_ >= starts_.size()) return;  // aged out already
  Start& start = starts_[number - base_];
  if (start.counted) {
    start.counted = false;
    --counted_;
  }
}

void ChildRoom::grant_locked(std::size_t room, const DescriptorBudget& budget, Clock::time_point now,
                             std::vector<std::shared_ptr<Waiter>>& woken) {
  bool granted = false;
  while (!waiting_.empty() && fits_locked(waiting_.front()->need, room, budget)) {
    woken.push_back(waiting_.front());  // first: a failed allocation leaves it in line
    waiting_.pop_front();
    woken.back()->granted = Grant{take_locked(woken.back()->need, now), woken.back()->need};
    granted = true;
  }
  if (!granted) return;
  if (waiting_.empty()) warned_.clear();
  else woken.push_back(waiting_.front());
}

void ChildRoom::ring(const std::vector<std::shared_ptr<Waiter>>& woken) {
  for (const auto& waiter : woken) waiter->bell.try_send(boost::system::error_code{});
}

asio::awaitable<ProcessResult<RoomTicket>> wait_in_line(ChildRoom* room, std::size_t need,
                                                        std::optional<RoomWaiter> who, ChildRoom::Clock::time_point since,
                                                        bool front) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = ChildRoom::Clock;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto taken = room->take_or_queue(ex, need, front);
  if (auto* ticket = std::get_if<RoomTicket>(&taken)) co_return std::move(*ticket);
  // Leaves the line however the wait ends: a cancellation that comes between
  // two awaits makes the next one throw, and so may the warning's log call. A
  // waiter left in line would stand first forever, and nobody would watch
  // the ages of the starts.
  struct InLine {
    ChildRoom* room;
    std::shared_ptr<ChildRoom::Waiter> waiter;
    ~InLine() {
      if (!waiter) return;
      try {
        room->withdraw(waiter);
      } catch (...) {
        // Out of line already; only the next one's ring could fail.
      }
    }
  } in_line{room, std::get<std::shared_ptr<ChildRoom::Waiter>>(std::move(taken))};
  const auto& waiter = in_line.waiter;
  bool warned = !who || who->patience >= rt::kNeverFires;
  asio::steady_timer timer(ex);
  for (;;) {
    auto standing = room->look(waiter);
    if (standing.ticket) {
      in_line.waiter.reset();
      co_return std::move(*standing.ticket);
    }
    std::optional<Clock::time_point> wake_at = standing.wake_at;
    if (!warned) {
      const auto warn_at = since + std::chrono::duration_cast<Clock::duration>(who->patience);
      if (Clock::now() >= warn_at) {
        warned = true;
        if (room->first_warning(who->asset))
          log::warn(kTarget, "waiting for room to start a child",
                    {{"asset", who->asset},
                     {"running", std::to_string(standing.running)},
                     {"room", std::to_string(standing.room)},
                     {"descriptors", std::to_string(standing.descriptors)},
                     {"budget", std::to_string(standing.budget)}});
        continue;
      }
      wake_at = wake_at ? std::min(*wake_at, warn_at) : warn_at;
    }
    boost::system::error_code ec;
    if (wake_at) {
      timer.expires_at(*wake_at);
      auto first = co_await (waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      ec = first.index() == 0 ? std::get<0>(std::get<0>(first)) : std::get<0>(std::get<1>(first));
    } else {
      std::tie(ec) = co_await waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    if (!ec) continue;
    // Given up; room handed over meanwhile goes on to the next one.
    co_return std::unexpected(
        detail::plain_error(ProcessError::Kind::Cancelled, "the wait for room to start a child was cancelled"));
  }
}

}  // namespace detail

RoomTicket& RoomTicket::operator=(RoomTicket&& other) noexcept {
  if (this != &other) {
    release();
    room_ = std::exchange(other.room_, nullptr);
    number_ = other.number_;
    placed_ = std::exchange(other.placed_, false);
    started_ = std::exchange(other.started_, false);
    held_ = std::exchange(other.held_, 0);
    left_ = std::exchange(other.left_, 0);
  }
  return *this;
}

void RoomTicket::release() {
  if (room_ != nullptr) std::exchange(room_, nullptr)->give_back(*this);
}

std::optional<RoomTicket> try_take_room(const asio::any_io_executor& ex, std::size_t descriptors) {
  return Children::of(ex).room().try_take(descriptors);
}

asio::awaitable<ProcessResult<RoomTicket>> wait_for_room(std::size_t descriptors, std::optional<RoomWaiter> who) {
  detail::ChildRoom* room = &Children::of(co_await asio::this_coro::executor).room();
  co_return co_await detail::wait_in_line(room, descriptors, std::move(who), detail::ChildRoom::Clock::now(), false);
}

}  // namespace vesk::process
