#include "support/child_room.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/children.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/process_spawn.hpp"

namespace vesk::process {

// A child holds at most four descriptors here, but starting it takes a few
// more for a moment: an eighth of the limit for children, and half the limit
// stays for everything else. Beyond some dozens per core, children only share
// the cores: thousands of short commands started at once all take longer and
// end in one clump, where a few hundred at a time each end soon and the next
// start at once (5,000 `true` due together on 4 cores: their next round waits
// 380 ms for a start with room for 2,500, 30 ms with room for 256).
std::size_t child_room() {
  constexpr std::size_t kChildrenPerCore = 64;
  return std::min(fs::open_file_share(), kChildrenPerCore * rt::usable_cores());
}

namespace detail {

std::optional<RoomTicket> ChildRoom::try_take() {
  auto taken = take(nullptr);
  if (auto* ticket = std::get_if<RoomTicket>(&taken); ticket != nullptr && ticket->held()) return std::move(*ticket);
  return std::nullopt;
}

std::variant<RoomTicket, std::shared_ptr<ChildRoom::Waiter>> ChildRoom::take_or_queue(const asio::any_io_executor& ex) {
  return take(&ex);
}

ChildRoom::Standing ChildRoom::look(const std::shared_ptr<Waiter>& waiter) {
  const std::size_t room = child_room();  // a system call: not under the lock
  std::vector<std::shared_ptr<Waiter>> woken;
  Standing out;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    age_locked(now);
    grant_locked(room, now, woken);
    if (waiter->granted) {
      out.ticket = RoomTicket(this, *std::exchange(waiter->granted, std::nullopt));
    } else if (!waiting_.empty() && waiting_.front() == waiter && !starts_.empty()) {
      out.ages_at = starts_.front().at + kRoomAge;
    }
    out.running = counted_;
    out.room = room;
  }
  ring(woken);
  return out;
}

void ChildRoom::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::optional<RoomTicket> handed;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    if (waiter->granted) {
      handed.emplace(RoomTicket(this, *std::exchange(waiter->granted, std::nullopt)));
    } else if (const auto it = std::find(waiting_.begin(), waiting_.end(), waiter); it != waiting_.end()) {
      const bool first = it == waiting_.begin();
      waiting_.erase(it);
      if (waiting_.empty()) warned_.clear();
      // The next one in line watches the ages from now on.
      else if (first) woken.push_back(waiting_.front());
    }
  }
  ring(woken);
}

bool ChildRoom::first_warning(const std::string& asset) {
  std::lock_guard lock(mu_);
  return warned_.insert(asset).second;
}

void ChildRoom::give_back(std::uint64_t number) {
  {
    std::lock_guard lock(mu_);
    if (number >= base_ && number - base_ < starts_.size()) {
      Start& start = starts_[number - base_];
      if (start.counted) {
        start.counted = false;
        --counted_;
      }
    }
    age_locked(Clock::now());
    if (waiting_.empty()) return;
  }
  std::vector<std::shared_ptr<Waiter>> woken;
  // The limit may have been raised meanwhile: as many as fit go on.
  const std::size_t room = child_room();
  {
    std::lock_guard lock(mu_);
    grant_locked(room, Clock::now(), woken);
  }
  ring(woken);
}

std::variant<RoomTicket, std::shared_ptr<ChildRoom::Waiter>> ChildRoom::take(const asio::any_io_executor* queue_on) {
  const std::size_t room = child_room();
  std::vector<std::shared_ptr<Waiter>> woken;
  std::variant<RoomTicket, std::shared_ptr<Waiter>> out;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    age_locked(now);
    grant_locked(room, now, woken);
    if (waiting_.empty() && counted_ < room) {
      out = RoomTicket(this, take_locked(now));
    } else if (queue_on != nullptr) {
      auto waiter = std::make_shared<Waiter>(*queue_on);
      waiting_.push_back(waiter);
      out = std::move(waiter);
    }
  }
  ring(woken);
  return out;
}

std::uint64_t ChildRoom::take_locked(Clock::time_point now) {
  starts_.push_back(Start{now});
  ++counted_;
  return base_ + starts_.size() - 1;
}

void ChildRoom::age_locked(Clock::time_point now) {
  while (!starts_.empty() && (!starts_.front().counted || starts_.front().at + kRoomAge <= now)) {
    if (starts_.front().counted) --counted_;
    starts_.pop_front();
    ++base_;
  }
}

void ChildRoom::grant_locked(std::size_t room, Clock::time_point now, std::vector<std::shared_ptr<Waiter>>& woken) {
  bool granted = false;
  while (!waiting_.empty() && counted_ < room) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = take_locked(now);
    woken.push_back(std::move(next));
    granted = true;
  }
  if (!granted) return;
  if (waiting_.empty()) warned_.clear();
  else woken.push_back(waiting_.front());
}

void ChildRoom::ring(const std::vector<std::shared_ptr<Waiter>>& woken) {
  for (const auto& waiter : woken) waiter->bell.try_send(boost::system::error_code{});
}

}  // namespace detail

RoomTicket& RoomTicket::operator=(RoomTicket&& other) noexcept {
  if (this != &other) {
    release();
    room_ = std::exchange(other.room_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

void RoomTicket::release() {
  if (room_ != nullptr) std::exchange(room_, nullptr)->give_back(number_);
}

std::optional<RoomTicket> try_take_room(const asio::any_io_executor& ex) { return Children::of(ex).room().try_take(); }

asio::awaitable<ProcessResult<RoomTicket>> wait_for_room(std::optional<RoomWaiter> who) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = detail::ChildRoom::Clock;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::ChildRoom* room = &Children::of(ex).room();
  auto taken = room->take_or_queue(ex);
  if (auto* ticket = std::get_if<RoomTicket>(&taken)) co_return std::move(*ticket);
  const auto waiter = std::get<std::shared_ptr<detail::ChildRoom::Waiter>>(std::move(taken));
  const auto since = Clock::now();
  bool warned = !who || who->patience >= rt::kNeverFires;
  asio::steady_timer timer(ex);
  for (;;) {
    auto standing = room->look(waiter);
    if (standing.ticket) co_return std::move(*standing.ticket);
    std::optional<Clock::time_point> wake_at = standing.ages_at;
    if (!warned) {
      const auto warn_at = since + std::chrono::duration_cast<Clock::duration>(who->patience);
      if (Clock::now() >= warn_at) {
        warned = true;
        if (room->first_warning(who->asset))
          log::warn(detail::kTarget, "waiting for room to start a child",
                    {{"asset", who->asset},
                     {"running", std::to_string(standing.running)},
                     {"room", std::to_string(standing.room)}});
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
    room->withdraw(waiter);
    co_return std::unexpected(
        detail::plain_error(ProcessError::Kind::Cancelled, "the wait for room to start a child was cancelled"));
  }
}

}  // namespace vesk::process
