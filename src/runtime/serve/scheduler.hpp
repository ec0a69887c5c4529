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

  // Copies, to look at.
  std::map<std::string, Duration> intervals() const;
  std::map<std::string, Instant> next_due() const;
  // The earliest indexed asset, ties by name.
  std::optional<std::pair<Instant, std::string>> earliest() const;
  bool indexed(const std::string& name) const;
  // Takes the name out of the index; its due instant stays.
  void unindex(const std::string& name);
  // Puts the name back at its due instant; nothing for a name never registered.
  void reindex(const std::string& name);

 private:
  using Index = std::set<std::pair<Instant, std::string>>;
  // One registered asset. Its place in the index is made once, when it is
  // registered: taken out, it waits here and goes back in as it is, so that
  // rescheduling allocates nothing.
  struct Slot {
    Duration interval;
    Instant due;
    Index::node_type out;  // the place while out of the index; empty while in it
  };
  using Slots = std::map<std::string, Slot, std::less<>>;

  void set_due(Slots::iterator slot, Instant at);
  void unindex(Slots::iterator slot);
  void reindex(Slots::iterator slot);

  const Clock* clock_;
  Slots slots_;
  Index index_;
};

}  // namespace vesk::runtime::serve
