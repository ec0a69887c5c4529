// The process has one log sink; tests that watch log events share it through
// this fan-out, so whichever runs first in a test program does not keep the
// others from seeing their events.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/log.hpp"

namespace vesk::testing {

class FanOutSink final : public vesk::log::Sink {
 public:
  void add(vesk::log::Sink* sink) {
    std::lock_guard lock(mu_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
  }
  // Every sink is asked, none passed over: a test's sink may also stand for
  // a log call that fails (throws).
  bool enabled(vesk::log::Level level, std::string_view target) const override {
    std::lock_guard lock(mu_);
    bool any = false;
    for (const auto* s : sinks_) any = s->enabled(level, target) || any;
    return any;
  }
  void write(vesk::log::Level level, std::string_view target, std::string_view message,
             const vesk::log::Fields& fields) override {
    std::vector<vesk::log::Sink*> sinks;
    {
      std::lock_guard lock(mu_);
      sinks = sinks_;
    }
    for (auto* s : sinks)
      if (s->enabled(level, target)) s->write(level, target, message, fields);
  }

 private:
  mutable std::mutex mu_;
  std::vector<vesk::log::Sink*> sinks_;
};

// Adds `sink` to the process's test fan-out (installed on first use); false
// when something else was installed as the process's sink before it.
inline bool add_test_sink(vesk::log::Sink* sink) {
  static FanOutSink* fan_out = new FanOutSink;
  static const bool installed = vesk::log::install(fan_out);
  if (installed) fan_out->add(sink);
  return installed;
}

// Records the fields of every event with one message, at any level and
// target: one map of field names to values per event, in order.
class MessageRecorder final : public vesk::log::Sink {
 public:
  using Event = std::map<std::string, std::string>;

  explicit MessageRecorder(std::string message) : message_(std::move(message)) {}
  bool enabled(vesk::log::Level, std::string_view) const override { return true; }
  void write(vesk::log::Level, std::string_view, std::string_view message, const vesk::log::Fields& fields) override {
    if (message != message_) return;
    Event named;
    for (const auto& f : fields) named[f.name] = f.value;
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(named));
  }
  // The events whose field `name` is `value`.
  std::vector<Event> where(const std::string& name, const std::string& value) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : seen_)
      if (auto it = e.find(name); it != e.end() && it->second == value) out.push_back(e);
    return out;
  }

 private:
  const std::string message_;
  mutable std::mutex mu_;
  std::vector<Event> seen_;
};

}  // namespace vesk::testing
