// When each asset with an evaluation interval is due next.
//
// Beside the due instants the scheduler keeps an index of the assets whose
// due instant may still lead to a queue, ordered by (instant, name). An
// asset leaves the index when its due instant has been dealt with (it was
// queued, is evaluating, or waits for its upstreams) and comes back when it
// is rescheduled or its upstreams change; so a passed due instant that cannot
// lead anywhere never wakes the controller again.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "runtime/duration.hpp"
#include "runtime/serve/clock.hpp"

namespace vesk::runtime::serve {

class SchedulerState {
 public:
  explicit SchedulerState(const Clock& clock) : clock_(&clock) {}

  // The first due instant is one interval from now.
  void register_asset(const std::string& name, const Duration& interval);
  // Due again one interval from now; nothing for a name without an interval.
  void reschedule(const std::string& name);

  const std::map<std::string, Duration>& intervals() const { return intervals_; }
  const std::map<std::string, Instant>& next_due() const { return next_due_; }

  // The earliest indexed asset, ties by name.
  std::optional<std::pair<Instant, std::string>> earliest() const;
  bool indexed(const std::string& name) const;
  // Takes the name out of the index; its due instant stays.
  void unindex(const std::string& name);
  // Puts the name back at its due instant; nothing for a name never registered.
  void reindex(const std::string& name);

 private:
  void set_due(const std::string& name, Instant at);

  const Clock* clock_;
  std::map<std::string, Duration> intervals_;
  std::map<std::string, Instant> next_due_;
  std::set<std::pair<Instant, std::string>> index_;
};

}  // namespace vesk::runtime::serve
