// What controllers read and write around their loop: the readiness store at
// start and stop, and the notifications they send without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/notify/notify.hpp"
#include "runtime/serve/event_log.hpp"
#include "runtime/serve/state.hpp"
#include "runtime/storage/store.hpp"

namespace vesk::runtime::serve {

// The readiness the controllers of a run write back as they stop, gathered:
// for a store that flushes a batch at once (the local one), what other
// controllers hand in while a part is being prepared joins the same batch,
// which is flushed once nothing more has come, so a thousand controllers
// stopping together cost one or two disk round trips instead of one each.
// Other stores are written per controller, side by side. `writers`, when
// known, is how many writes the run will hand in (one per controller): until
// all have come, a batch waits up to `quiet` for more before it is flushed.
class ReadinessWriter {
 public:
  ReadinessWriter(std::shared_ptr<const storage::ReadinessStore> store, EventLog log = {}, std::size_t writers = 0,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(20));
  // Returns once `entries` are written; a failure is logged (WARN "failed
  // to persist readiness").
  boost::asio::awaitable<void> write(storage::ReadinessMap entries) const;
  // For a store that writes in batches: hands `entries` in to be written
  // with the others, without waiting (see `settled`), and returns true.
  // False, with nothing done, for a store written per write.
  bool hand_in(storage::ReadinessMap& entries, const boost::asio::any_io_executor& executor) const;
  // Returns once every part handed in so far is written.
  boost::asio::awaitable<void> settled() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The notifier of `vesk.yaml` in `project_dir`: Slack when `notify.slack` is
// there; none without a project directory, a readable configuration, or the
// section.
std::shared_ptr<notify::Notifier> build_notifier(const std::optional<std::filesystem::path>& project_dir);

// Sends one notification without anyone waiting for it; a failure warns.
void fire_notify(const boost::asio::any_io_executor& executor, std::shared_ptr<notify::Notifier> notifier,
                 notify::NotifyEvent event, EventLog log = {});

// The readiness entries of the stored map (empty when reading fails: WARN).
storage::ReadinessMap restore_readiness(const storage::ReadinessStore& store, const EventLog& log = {});
// The entries of `own` assets; the others are other controllers'.
storage::ReadinessMap own_readiness(const storage::ReadinessMap& readiness, const std::vector<AssetEntry>& own);

}  // namespace vesk::runtime::serve
