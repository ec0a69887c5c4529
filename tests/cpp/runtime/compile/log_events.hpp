// The captured warnings of compilation as comparable values, so a test can
// state the whole event it expects: level, target, message and fields.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "project.hpp"

namespace vesk::runtime::compile::testing {

struct LogEvent {
  vesk::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value, in order
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

inline void PrintTo(const LogEvent& e, std::ostream* os) {
  *os << "{level " << static_cast<int>(e.level) << ", " << e.target << ", \"" << e.message << "\"";
  for (const auto& [name, value] : e.fields) *os << ", " << name << "=" << value;
  *os << "}";
}

inline std::vector<LogEvent> logged(const LogCapture& capture) {
  std::vector<LogEvent> out;
  for (const auto& e : capture.events()) {
    LogEvent event{e.level, e.target, e.message, {}};
    for (const auto& f : e.fields) event.fields.emplace_back(f.name, f.value);
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace vesk::runtime::compile::testing
