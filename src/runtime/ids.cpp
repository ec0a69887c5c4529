/*
 * Builds ids from three inputs: the wall clock in nanoseconds, a relaxed atomic counter for each
 * kind of id, and an FNV-1a hash of the thread id's printed text. generate_uuid and
 * command::generate_span_id read all three and pass them to the pure formatters in ids, which can
 * then be checked with fixed inputs. build_traceparent drops the dashes from an execution id and
 * appends a fresh span id.
 */
#include "runtime/ids.hpp"

#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace vesk::runtime::sync {

namespace {

// Each starts at 0 and hands out its previous value.
std::atomic<std::uint64_t> g_uuid_counter{0};
// Span ids count separately from uuids.
std::atomic<std::uint64_t> g_span_counter{0};

std::uint64_t now_nanos() { return ids::epoch_nanos(std::chrono::system_clock::now()); }

}  // namespace

namespace ids {


std::uint64_t thread_hash() {
  std::ostringstream text;
  text << "ThreadId(" << std::this_thread::get_id() << ")";
  return fnv1a64(text.str());
}

std::uint64_t epoch_nanos(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // The product is computed in unsigned 64-bit arithmetic, so it wraps at 2^64 rather than
  // overflowing.
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL + static_cast<std::uint64_t>(sub.count());
}

std::string format_uuid(std::uint64_t nanos, std::uint64_t count, std::uint64_t thread) {
  const std::uint64_t r = count ^ thread ^ nanos;
  // The fourth group is ((r >> 12) & 0x3fff) + 0x8000, which lies between 0x8000 and 0xbfff, so it
  // starts with 8, 9, a or b; the third group is "4" followed by three digits of r.
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", nanos & 0xffff'ffffULL, (nanos >> 32) & 0xffffULL,
                     r & 0xfffULL, ((r >> 12) & 0x3fffULL) + 0x8000ULL, r & 0xffff'ffff'ffffULL);
}

std::string format_span_id(std::uint64_t nanos, std::uint64_t count, std::uint64_t thread) {
  const std::uint64_t l = count ^ nanos;
  // When l equals thread, the XOR would be zero, so 1 is used instead.
  const std::uint64_t span = l == thread ? 1 : l ^ thread;
  return fmt::format("{:016x}", span);
}

}  // namespace ids

std::string generate_uuid() {
  const std::uint64_t nanos = now_nanos();
  // Relaxed order is enough because only distinct values are needed.
  const std::uint64_t count = g_uuid_counter.fetch_add(1, std::memory_order_relaxed);
  return ids::format_uuid(nanos, count, ids::thread_hash());
}

std::string command::generate_span_id() {
  const std::uint64_t nanos = now_nanos();
  const std::uint64_t count = g_span_counter.fetch_add(1, std::memory_order_relaxed);
  return ids::format_span_id(nanos, count, ids::thread_hash());
}

std::string build_traceparent(std::string_view execution_id) {
  std::string trace;
  trace.reserve(execution_id.size());
  for (const char c : execution_id)
    if (c != '-') trace.push_back(c);
  // Version "00" and flags "01" are fixed.
  return fmt::format("00-{}-{}-01", trace, command::generate_span_id());
}

}  // namespace vesk::runtime::sync
