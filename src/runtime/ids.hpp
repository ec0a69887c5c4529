// Ids of executions, evaluations and lock owners, and the trace-context header
// that a sync step's process receives.
//
// An id is 36 lower-case hexadecimal digits in the 8-4-4-4-12 layout with the
// version digit 4 and the variant digit 8, 9, a or b. It is not random: the
// first two groups are the wall clock, the rest mixes that clock with a
// process-wide call counter and a hash of the calling thread, so two calls in
// the same nanosecond, on one thread or on two, still differ.
//
// The ids belong to the sync module, but evaluation and serve make them too,
// so they sit beside both rather than inside either.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/hash.hpp"

namespace vesk::runtime::sync {

// A fresh id (see above).
std::string generate_uuid();

// "00-{trace id}-{span id}-01": the trace id is `execution_id` without its
// "-" (32 digits for an id from generate_uuid), the span id a fresh one.
std::string build_traceparent(std::string_view execution_id);

namespace command {
// 16 lower-case hexadecimal digits, never all zero; from its own counter.
std::string generate_span_id();
}  // namespace command

// The parts the ids are made of, kept apart so each can be checked.
namespace ids {

// 64-bit FNV-1a of `bytes`.
using vesk::fnv1a64;

// The FNV-1a hash of the calling thread's identifier as text; the same on
// every call from one thread.
std::uint64_t thread_hash();

// Nanoseconds since the Unix epoch, wrapping at 2^64; 0 before the epoch.
std::uint64_t epoch_nanos(std::chrono::system_clock::time_point t);

// The id for a clock reading, a counter value and a thread hash.
std::string format_uuid(std::uint64_t nanos, std::uint64_t count, std::uint64_t thread);

// The span id for a clock reading, a counter value and a thread hash.
std::string format_span_id(std::uint64_t nanos, std::uint64_t count, std::uint64_t thread);

}  // namespace ids
}  // namespace vesk::runtime::sync
