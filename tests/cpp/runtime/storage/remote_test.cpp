/*
 * Exercises RemoteObjectStore's locks, suspended flags and readiness entries over an in-memory
 * object store whose hooks inject faults and rewrite objects between reads. Each RemoteLocks test
 * builds a store from a prefix, the shared MemoryObjectStore client and a clock closure that reads
 * the fixture's now_, so a test moves time by assigning now_. The path tests fix how a prefix and
 * key become an object path: empty segments are dropped, each segment is percent-encoded, and dot
 * segments are escaped rather than kept literal. The bucket tests check that a store looks at its
 * bucket once and keeps a missing-bucket answer, while any other failed look is tried again by the
 * next operation.
 */
#include "runtime/storage/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/storage/lock.hpp"
#include "runtime/storage/memory_object_store.hpp"
#include "runtime/storage/object_store/path.hpp"
#include "support/record.hpp"

namespace vesk::runtime::storage {
namespace {

using object_store::decode_segment;
using object_store::encode_segment;
using object_store::last_segment;
using object_store::object_path;
using testing::MemoryObjectStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shorthand for the whole-second TTLs passed to acquire.
Duration secs(std::uint64_t n) { return Duration::from_secs(n); }

// The value of a result that must have succeeded.
template <class T>
T ok(const StorageResult<T>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  // The failure is recorded with the error text, but a value-initialized T is still returned so
  // the test runs on and reports its later checks too.
  return r.has_value() ? *r : T{};
}

// ---------------------------------------------------------------- paths

struct PathCase {
  // Absent means a store with no prefix; slashes at either end or doubled inside are dropped, as
  // the "/team/" and "a//b/" rows show.
  std::optional<std::string> prefix;
  std::string key;
  std::string path;
};

class ObjectPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(ObjectPaths, SplitDropEmptyEncode) {
  // Each row maps prefix plus key to the exact stored path; e.g. prefix "a//b/" with key
  // "readiness/" gives a/b/readiness, because empty segments vanish on both sides.
  EXPECT_EQ(object_path(GetParam().prefix, GetParam().key), GetParam().path);
}

// Rows cover no prefix, plain and slash-padded prefixes, empty segments, characters that need
// percent-encoding (space, %, + and a non-ASCII letter), and "." and ".." prefixes, which are
// stored as %2E escapes instead of literal dot segments.
INSTANTIATE_TEST_SUITE_P(
    Table, ObjectPaths,
    ::testing::Values(PathCase{std::nullopt, "locks/orders.lock", "locks/orders.lock"},
                      PathCase{"team", "locks/orders.lock", "team/locks/orders.lock"},
                      PathCase{"/team/", "locks/orders.lock", "team/locks/orders.lock"},
                      PathCase{"a//b/", "readiness/", "a/b/readiness"},
                      PathCase{std::nullopt, "readiness/a b%+é.json", "readiness/a%20b%25%2B%C3%A9.json"},
                      PathCase{"..", "locks/x.lock", "%2E%2E/locks/x.lock"},
                      PathCase{".", "locks/~_-.lock", "%2E/locks/~_-.lock"}));

TEST(ObjectPaths, SegmentsDecodeBack) {
  // Encoding and then decoding returns each name unchanged, including a literal %, a tab and "..".
  for (const std::string name : {"a b", "100%", "é", "..", "x+y=z", "tab\there"})
    EXPECT_EQ(decode_segment(encode_segment(name)), name) << name;
  // last_segment also decodes the final segment, so a listed path yields the entry's own name.
  EXPECT_EQ(last_segment("p/readiness/a%20b.json"), "a b.json");
  // A truncated escape and one with non-hex digits both fail to decode instead of passing through.
  EXPECT_EQ(decode_segment("bad%2"), std::nullopt);
  EXPECT_EQ(decode_segment("bad%zz"), std::nullopt);
}

// ---------------------------------------------------------------- locks

class RemoteLocks : public ::testing::Test {
 protected:
  RemoteObjectStore store_at(std::optional<std::string> prefix = std::nullopt) {
    // The clock closure captures this, so the store sees later changes to now_; the store must not
    // outlive the fixture.
    return RemoteObjectStore(std::move(prefix), client_, [this] { return now_; });
  }
  std::string lock_body(const std::string& owner, std::uint64_t at, std::uint64_t ttl) {
    // Serializes a LockInfo the same way the store writes it, so a test can plant a lock held by
    // another owner at a chosen time and TTL.
    return to_json_text(LockInfo{owner, at, ttl}, JsonLayout::Compact);
  }
  static SystemTime at(std::uint64_t epoch_secs) { return SystemTime(std::chrono::seconds(epoch_secs)); }

  // Shared by every store the fixture makes; tests set bodies, faults and the before_get hook on
  // it directly.
  std::shared_ptr<MemoryObjectStore> client_ = std::make_shared<MemoryObjectStore>();
  // Epoch second 1,000,000, so lock bodies written by acquire carry a known acquisition time.
  SystemTime now_ = at(1'000'000);
};

TEST_F(RemoteLocks, AFreeNameIsTakenOnceWithACompactRecord) {
  // With prefix "p/" the lock lands at p/locks/orders.lock as compact JSON holding owner,
  // acquisition second and TTL.
  auto store = store_at("p/");
  EXPECT_EQ(store.acquire("orders", secs(60), "me"), true);
  EXPECT_EQ(client_->body("p/locks/orders.lock"),
            R"({"execution_id":"me","acquired_at_epoch_secs":1000000,"ttl_secs":60})");
  // A second acquire by the owner that already holds the lock also returns false.
  EXPECT_EQ(store.acquire("orders", secs(60), "me"), false) << "not re-entrant";
  EXPECT_EQ(store.acquire("orders", secs(60), "other"), false);
  // Acquired at 1,000,000 with a 60 s TTL, the lock still counts as live at 1,000,060 and expires
  // only at 1,000,061, so expiry is strictly after acquired_at + ttl.
  now_ = at(1'000'060);
  EXPECT_EQ(store.acquire("orders", secs(60), "other"), false) << "live through second T+N";
  now_ = at(1'000'061);
  EXPECT_EQ(store.acquire("orders", secs(60), "other"), true);
  EXPECT_THAT(*client_->body("p/locks/orders.lock"), HasSubstr(R"("execution_id":"other")"));
}

TEST_F(RemoteLocks, AnExpiredLockWhoseHolderChangesBetweenReadingsIsLeftAlone) {
  auto store = store_at();
  // Acquired at second 1 with a TTL of 1, this lock is long expired at 1,000,000.
  client_->set("locks/orders.lock", lock_body("old", 1, 1));
  int gets = 0;
  // The second get is the re-read before replacing; changing the holder there makes the two
  // readings disagree, so acquire backs off and the newer holder's record is kept.
  client_->before_get = [&] {
    if (++gets == 2) client_->set("locks/orders.lock", lock_body("newer", 1, 1));
  };
  EXPECT_EQ(store.acquire("orders", secs(60), "me"), false);
  EXPECT_THAT(*client_->body("locks/orders.lock"), HasSubstr("newer"));
}

TEST_F(RemoteLocks, ALockThatVanishesBeforeTheFirstReadingIsCreated) {
  auto store = store_at();
  client_->set("locks/orders.lock", lock_body("old", 999'999, 3600));
  // Every get finds the object gone, so acquire sees no lock and creates one, even though the
  // planted lock would be live until 999,999 + 3600.
  client_->before_get = [&] { (void)client_->remove("locks/orders.lock"); };
  EXPECT_EQ(store.acquire("orders", secs(60), "me"), true);
  EXPECT_THAT(*client_->body("locks/orders.lock"), HasSubstr(R"("execution_id":"me")"));
}

// One replacement scenario: first is the body at the first reading, second the body swapped in
// before the second reading, and taken whether acquire should win.
struct UnreadableCase {
  std::string_view label;
  std::string first, second;
  bool taken;
};

class RemoteLockReplacement : public RemoteLocks, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(RemoteLockReplacement, OnlyWhenBothReadingsAgree) {
  const auto& c = GetParam();
  auto store = store_at();
  client_->set("locks/orders.lock", c.first);
  int gets = 0;
  client_->before_get = [&] {
    // In the first row the two garbage bodies differ, yet acquire still replaces them, so two
    // unparsable readings count as agreeing; garbage followed by a valid record does not.
    if (++gets == 2) client_->set("locks/orders.lock", c.second);
  };
  EXPECT_EQ(store.acquire("orders", secs(60), "me"), c.taken);
  // Checks the stored body as well: the caller's record must be present exactly when acquire
  // reported success.
  EXPECT_EQ(client_->body("locks/orders.lock")->find(R"("execution_id":"me")") != std::string::npos, c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteLockReplacement,
    ::testing::Values(UnreadableCase{"unparsable_twice", "garbage", "garbage!", true},
                      UnreadableCase{"unparsable_then_valid", "garbage",
                                     R"({"execution_id":"x","acquired_at_epoch_secs":1,"ttl_secs":1})", false},
                      UnreadableCase{"expired_same_holder",
                                     R"({"execution_id":"x","acquired_at_epoch_secs":1,"ttl_secs":1})",
                                     R"({"execution_id":"x","acquired_at_epoch_secs":1,"ttl_secs":1})", true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RemoteLocks, ConcurrentAcquirersOfAnExpiredLockNeverBothWin) {
  for (int round = 0; round < 50; ++round) {
    // TTL 0 with acquisition at second 1 is expired at 1,000,000; resetting the object each round
    // gives eight threads a fresh expired lock to race over.
    client_->set("locks/orders.lock", lock_body("dead", 1, 0));
    auto store = store_at();
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        auto taken = store.acquire("orders", secs(0), "owner-" + std::to_string(t));
        // taken is a result; only a successful call that returned true counts as a win, so errors
        // from lost races are allowed.
        if (taken && *taken) ++winners;
      });
    for (auto& thread : threads) thread.join();
    // Zero winners also passes; only two or more fail the round.
    EXPECT_LE(winners.load(), 1) << "round " << round;
  }
}

TEST_F(RemoteLocks, ReleaseFreesOnlyTheCallersOwnLock) {
  auto store = store_at();
  // Releasing a lock that does not exist succeeds.
  EXPECT_TRUE(store.release("orders", "me").has_value()) << "nothing to release";
  ASSERT_EQ(store.acquire("orders", secs(60), "me"), true);
  // A release naming another owner also succeeds but leaves the object in place.
  EXPECT_TRUE(store.release("orders", "someone-else").has_value());
  EXPECT_TRUE(client_->body("locks/orders.lock")) << "another owner's release leaves it";
  EXPECT_TRUE(store.release("orders", "me").has_value());
  EXPECT_FALSE(client_->body("locks/orders.lock"));
}

TEST_F(RemoteLocks, FailuresAreIoAndLoseNothing) {
  auto store = store_at();
  ASSERT_EQ(store.acquire("orders", secs(60), "me"), true);
  // fail arms a fault for one operation on one path; here release's read of the lock fails, so
  // release returns an Io error and deletes nothing.
  client_->fail("get", "locks/orders.lock");
  const auto released = store.release("orders", "me");
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().display(), "I/O error: get failed: locks/orders.lock");
  EXPECT_TRUE(client_->body("locks/orders.lock")) << "the lock is kept";

  // A failed create surfaces as an Io error rather than false and leaves no lock object.
  client_->fail("create", "locks/other.lock");
  const auto taken = store.acquire("other", secs(60), "me");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, StorageError::Kind::Io);
  EXPECT_FALSE(client_->body("locks/other.lock"));

  // A name like "../x" is refused as InvalidFilename instead of being turned into a path.
  const auto refused = store.acquire("../x", secs(60), "me");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::InvalidFilename);
}

// ---------------------------------------------------------------- suspended flags and readiness

TEST_F(RemoteLocks, SuspendedFlagsRoundTrip) {
  auto store = store_at("team");
  // The description shows the prefix as it was given, or None when absent.
  EXPECT_EQ(store.debug_description(), R"(RemoteObjectStore { prefix: "team" })");
  EXPECT_EQ(store_at().debug_description(), "RemoteObjectStore { prefix: None }");
  // A missing flag reads as an empty optional, not as an error.
  EXPECT_EQ(ok(store.read("orders")), std::optional<serve::SuspendedInfo>());
  EXPECT_EQ(store.exists("orders"), false);
  // The last field is absent and is left out of the written JSON, as the expected body shows.
  serve::SuspendedInfo info{"orders", "manual halt", "2024-01-01T00:00:00+00:00", std::nullopt};
  ASSERT_TRUE(store.write(info).has_value());
  EXPECT_EQ(client_->body("team/suspended/orders.json"),
            R"({"asset_name":"orders","reason":"manual halt","suspended_at":"2024-01-01T00:00:00+00:00"})");
  EXPECT_EQ(store.exists("orders"), true);
  EXPECT_EQ(ok(store.read("orders")), std::optional<serve::SuspendedInfo>(info));
  ASSERT_TRUE(store.remove("orders").has_value());
  EXPECT_TRUE(store.remove("orders").has_value()) << "a missing flag is no error";
  // A truncated body makes read fail with a Json error instead of reading as a missing flag.
  client_->set("team/suspended/bad.json", "{");
  const auto bad = store.read("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StorageError::Kind::Json);
}

TEST_F(RemoteLocks, ReadinessRoundTripsAwkwardNamesAndSkipsWhatIsNotAnEntry) {
  auto store = store_at();
  // Names with a space, a percent sign and a non-ASCII letter are stored under encoded object
  // names and must come back decoded.
  ASSERT_TRUE(store.write_all({{"a b", true}, {"100%", false}, {"é", true}}).has_value());
  // Planted objects that read_all must skip: a non-.json name, a body that is not a bool, an
  // object one level deeper, and a .json whose get fails outright.
  client_->set("readiness/notes.txt", "true");
  client_->set("readiness/odd.json", "\"yes\"");
  client_->set("readiness/deeper/x.json", "true");
  client_->set("readiness/broken.json", "true");
  client_->fail("get", "readiness/broken.json");
  const auto all = store.read_all();
  ASSERT_TRUE(all) << all.error().display();
  // Only the three entries written through the store come back.
  EXPECT_EQ(*all, (ReadinessMap{{"100%", false}, {"a b", true}, {"é", true}}));
}

TEST_F(RemoteLocks, WriteAllStopsAtARefusedNameKeepingEarlierEntries) {
  auto store = store_at();
  // write_all writes in order and stops at "b/c": "a" was already stored and "d" is never
  // attempted.
  const auto written = store.write_all({{"a", true}, {"b/c", true}, {"d", false}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StorageError::Kind::InvalidFilename);
  EXPECT_THAT(client_->paths(), ElementsAre("readiness/a.json"));
}

// An entry that answered and whose body broke off fails the call; one whose
// get failed outright is passed over (above).
TEST_F(RemoteLocks, ReadAllFailsOnAnEntryWhoseBodyCannotBeRead) {
  auto store = store_at();
  ASSERT_TRUE(store.write_all({{"a", true}, {"b", false}}).has_value());
  client_->fail_body("readiness/b.json");
  const auto all = store.read_all();
  ASSERT_FALSE(all) << "b was passed over";
  // The error names the broken path, so the caller can tell which entry failed.
  EXPECT_EQ(all.error().display(), "I/O error: body cut off: readiness/b.json");
}

// ---------------------------------------------------------------- the bucket

// Looked at once per store, however many operations and threads there are.
TEST_F(RemoteLocks, TheBucketIsLookedAtOnceBelowThePrefix) {
  // Eight threads each run acquire, exists and release on their own name; the bucket must still be
  // looked at only once.
  auto store = store_at("/team/");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string name = "asset" + std::to_string(t);
      EXPECT_EQ(store.acquire(name, secs(60), "me"), true);
      EXPECT_EQ(store.exists(name), false);
      EXPECT_TRUE(store.release(name, "me").has_value());
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(client_->bucket_checks(), 1);
  // Arming a check_bucket fault after the first look shows the store does not ask again: read_all
  // still succeeds.
  client_->fail("check_bucket", "team");
  EXPECT_TRUE(store.read_all().has_value()) << "not looked at again";
  EXPECT_EQ(client_->bucket_checks(), 1);
}

TEST_F(RemoteLocks, AMissingBucketFailsTheFirstOperationAndEveryLaterOne) {
  auto store = store_at();
  // While the bucket is missing, the first operation reports an Io error rather than reading as no
  // flag.
  client_->set_bucket_missing(true);
  const auto first = store.exists("orders");
  ASSERT_FALSE(first) << "no bucket read as no flag";
  EXPECT_EQ(first.error().display(), "I/O error: memory store: no bucket");
  // Restoring the bucket does not help this store: the missing answer is kept, every later call
  // fails, and the count of one shows no new look.
  client_->set_bucket_missing(false);
  EXPECT_FALSE(store.release("orders", "me")) << "still missing for this store";
  EXPECT_FALSE(store.remove("orders"));
  EXPECT_FALSE(store.read("orders"));
  EXPECT_EQ(client_->bucket_checks(), 1);
  // Nothing was stored by any of these calls.
  EXPECT_TRUE(client_->paths().empty());
  // A refused name is refused before any request.
  EXPECT_EQ(store_at().exists("a/b").error().kind, StorageError::Kind::InvalidFilename);
}

TEST_F(RemoteLocks, ALookThatFailsOtherwiseIsTriedAgainByTheNextOperation) {
  auto store = store_at();
  // A check_bucket failure that is not a missing bucket fails the operation but is not remembered.
  client_->fail("check_bucket", "");
  const auto first = store.acquire("orders", secs(60), "me");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "I/O error: check_bucket failed: ");
  EXPECT_FALSE(client_->body("locks/orders.lock")) << "nothing was written";
  client_->clear_faults();
  EXPECT_EQ(store.acquire("orders", secs(60), "me"), true);
  // The second acquire made a new look; once that succeeded, later operations reuse it and the
  // count stays at two.
  EXPECT_EQ(client_->bucket_checks(), 2);
  EXPECT_TRUE(store.exists("orders").has_value());
  EXPECT_EQ(client_->bucket_checks(), 2);
}

}  // namespace
}  // namespace vesk::runtime::storage
