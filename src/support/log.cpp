/*
 * Routes log events to a single process-wide sink held in an atomic pointer; before one is
 * installed, enabled reports false and events are dropped.
 */
#include "support/log.hpp"

#include <atomic>

namespace vesk::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
}

bool install(Sink* sink) {
  Sink* expected = nullptr;
  // Swaps only from null, so a second install fails and keeps the first sink.
  return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  try {
    sink->write(level, target, message, fields);
  } catch (...) {
    // Logging never fails the operation that logs.
  }
}

}  // namespace vesk::log
