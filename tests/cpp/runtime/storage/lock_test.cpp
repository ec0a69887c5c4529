/*
 * Checks the lock record helpers from lock.hpp: when a lock counts as expired, how a new record is
 * built from the clock, its two JSON layouts, and how strictly a record is read back. The expiry
 * cases show that a lock stays live through every moment of its last second, that a clock before
 * the epoch or a sum past the u64 range never expires it, and that a lock stamped in the future is
 * still live. The read cases compare only the start of each error message, so the wording after
 * that prefix may change freely.
 */
#include "runtime/storage/lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "support/record.hpp"

namespace vesk::runtime::storage {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Millis may be negative, so at(0, -1) is one millisecond before the epoch.
SystemTime at(std::int64_t secs, std::int64_t millis = 0) { return SystemTime(seconds(secs) + milliseconds(millis)); }

// One expiry case: a lock taken at `acquired` epoch seconds with `ttl` seconds, judged at `now`,
// and whether it should count as expired.
struct ExpiryCase {
  const char* label;
  std::uint64_t acquired;
  std::uint64_t ttl;
  SystemTime now;
  bool expired;
};

// gtest prints a parameter with this overload, so a failing case shows its label instead of raw
// bytes.
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.label; }

class StorageLockExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(StorageLockExpiry, LiveThroughAcquiredPlusTtl) {
  const ExpiryCase& c = GetParam();
  EXPECT_EQ(is_expired(LockInfo{"owner", c.acquired, c.ttl}, c.now), c.expired);
}

// With acquired 1000 and ttl 60 the lock is live at 1060.999 and expired at 1061, so only whole
// seconds are compared; with ttl 0 it is live through all of second 1000.
INSTANTIATE_TEST_SUITE_P(
    StorageLockExpiry, StorageLockExpiry,
    ::testing::Values(ExpiryCase{"before the end", 1000, 60, at(1059), false},
                      ExpiryCase{"at acquired+ttl", 1000, 60, at(1060), false},
                      ExpiryCase{"late in the last live second", 1000, 60, at(1060, 999), false},
                      ExpiryCase{"one second after", 1000, 60, at(1061), true},
                      ExpiryCase{"ttl 0 in its own second", 1000, 0, at(1000, 500), false},
                      ExpiryCase{"ttl 0 one second on", 1000, 0, at(1001), true},
                      ExpiryCase{"acquired in the future", 5000, 0, at(1000), false},
                      ExpiryCase{"clock before the epoch", 0, 0, at(-5), false},
                      ExpiryCase{"clock just before the epoch", 0, 0, at(0, -1), false},
                      ExpiryCase{"sum past u64 never expires", UINT64_MAX - 10, 100, at(2'000'000'000), false},
                      ExpiryCase{"sum exactly u64 max", UINT64_MAX - 100, 100, at(2'000'000'000), false}));

// 1234.9 seconds is stored as 1234, and a clock 100 seconds before the epoch stores 0 rather than
// a negative value.
TEST(StorageLockInfo, NewLockRecordsWholeSecondsAndZeroBeforeTheEpoch) {
  EXPECT_EQ(make_lock_info("me", 90, at(1234, 900)), (LockInfo{"me", 1234, 90}));
  EXPECT_EQ(make_lock_info("me", 5, at(-100)), (LockInfo{"me", 0, 5}));
  EXPECT_TRUE(epoch_seconds(at(-1)).before_epoch);
  EXPECT_FALSE(epoch_seconds(at(0)).before_epoch);
}

// Pretty uses a two-space indent and no trailing newline; Compact has no spaces at all.
TEST(StorageLockInfo, PrettyAndCompactJsonAreByteExact) {
  const LockInfo info{"0a1b-owner", 1700000000, 3600};
  EXPECT_EQ(to_json_text(info, JsonLayout::Pretty),
            "{\n  \"execution_id\": \"0a1b-owner\",\n  \"acquired_at_epoch_secs\": 1700000000,\n  \"ttl_secs\": 3600\n}");
  EXPECT_EQ(to_json_text(info, JsonLayout::Compact),
            R"({"execution_id":"0a1b-owner","acquired_at_epoch_secs":1700000000,"ttl_secs":3600})");
}

struct LockReadCase {
  const char* label;
  const char* text;
  const char* outcome;  // "ok" or the start of the error message
};

void PrintTo(const LockReadCase& c, std::ostream* os) { *os << c.label; }

class StorageLockRead : public ::testing::TestWithParam<LockReadCase> {};

// A successful read maps to "ok", so one prefix comparison covers both the success and the error
// cases.
TEST_P(StorageLockRead, ReadsStrictly) {
  const auto r = read_json_record<LockInfo>(GetParam().text);
  const std::string outcome = r ? "ok" : r.error().display();
  EXPECT_TRUE(outcome.starts_with(GetParam().outcome)) << outcome;
}

// Key order is free and unknown keys are skipped, but missing or repeated known keys, a
// non-object, a negative u64 and empty text are all rejected.
INSTANTIATE_TEST_SUITE_P(
    StorageLockRead, StorageLockRead,
    ::testing::Values(
        LockReadCase{"keys in any order, unknown skipped",
                     R"({"ttl_secs":1,"extra":[1],"acquired_at_epoch_secs":2,"execution_id":"x"})", "ok"},
        LockReadCase{"missing key", R"({"execution_id":"x","ttl_secs":1})", "missing field `acquired_at_epoch_secs`"},
        LockReadCase{"duplicate key", R"({"execution_id":"x","execution_id":"y","acquired_at_epoch_secs":1,"ttl_secs":1})",
                     "duplicate field `execution_id`"},
        LockReadCase{"not an object", "[]", "invalid type: sequence, expected struct LockInfo"},
        LockReadCase{"negative ttl", R"({"execution_id":"x","acquired_at_epoch_secs":1,"ttl_secs":-1})",
                     "invalid value: integer `-1`, expected u64"},
        LockReadCase{"empty text", "", "syntax error while parsing value"}));

}  // namespace
}  // namespace vesk::runtime::storage
