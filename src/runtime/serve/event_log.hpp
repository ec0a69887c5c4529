// Where serve's log events go: the process-wide subscriber, or a sink of the
// caller's own (tests read the events of one state machine without sharing
// the process-wide subscriber).
#pragma once

#include <string_view>

#include "support/log.hpp"

namespace vesk::runtime::serve {

class EventLog {
 public:
  EventLog() = default;
  explicit EventLog(vesk::log::Sink* sink) : sink_(sink) {}

  void emit(vesk::log::Level level, std::string_view target, std::string_view message, const vesk::log::Fields& fields = {}) const {
    if (sink_ == nullptr) {
      vesk::log::emit(level, target, message, fields);
    } else if (sink_->enabled(level, target)) {
      sink_->write(level, target, message, fields);
    }
  }

 private:
  vesk::log::Sink* sink_ = nullptr;
};

}  // namespace vesk::runtime::serve
