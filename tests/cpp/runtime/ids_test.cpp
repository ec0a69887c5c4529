#include "runtime/ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk::runtime::sync {
namespace {

constexpr std::uint64_t kLow48 = (1ULL << 48) - 1;

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex kTraceparent("^00-([0-9a-f]{32})-([0-9a-f]{16})-01$");

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// What an id reveals: the low 48 bits of the clock reading and of the mix
// `r` = count ^ thread ^ nanos, and the two groups derived from `r`.
struct IdParts {
  std::uint64_t nanos48;
  std::uint64_t group3;
  std::uint64_t group4;
  std::uint64_t r48;
};

IdParts parts(const std::string& id) {
  return IdParts{(hex(id.substr(9, 4)) << 32) | hex(id.substr(0, 8)), hex(id.substr(14, 4)), hex(id.substr(19, 4)),
                 hex(id.substr(24, 12))};
}

// ---------------------------------------------------------------- the pure parts

TEST(SyncIds, FnvOneAIsTheStandardSixtyFourBitHash) {
  // The published FNV-1a 64-bit test vectors.
  EXPECT_EQ(ids::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(ids::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(ids::fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Bytes are taken unsigned.
  EXPECT_NE(ids::fnv1a64("\xff"), ids::fnv1a64("\x7f"));
}

struct UuidCase {
  std::uint64_t nanos, count, thread;
  std::string id;
};

class SyncUuidLayout : public ::testing::TestWithParam<UuidCase> {};

TEST_P(SyncUuidLayout, BitsGoWhereTheyBelong) {
  const UuidCase& c = GetParam();
  EXPECT_EQ(ids::format_uuid(c.nanos, c.count, c.thread), c.id);
  EXPECT_TRUE(std::regex_match(c.id, kUuid)) << c.id;
}

INSTANTIATE_TEST_SUITE_P(
    SyncUuidLayout, SyncUuidLayout,
    ::testing::Values(
        // r = 5 ^ thread ^ nanos = 0xfffffffffffffffa: groups 3 to 5 saturate.
        UuidCase{0x0123456789abcdefULL, 5, 0xfedcba9876543210ULL, "89abcdef-4567-4ffa-bfff-fffffffffffa"},
        // Everything zero: the version and variant digits still show.
        UuidCase{0, 0, 0, "00000000-0000-4000-8000-000000000000"},
        // Bits 48 and up of the clock appear nowhere; r = 0.
        UuidCase{~0ULL, ~0ULL, 0, "ffffffff-ffff-4000-8000-000000000000"},
        // Zero padding in every group; r = 0x1000 puts bit 12 into group 4.
        UuidCase{0x0000000100000002ULL, 0x0000000100001002ULL, 0, "00000002-0001-4000-8001-000000001000"},
        // A realistic clock reading (2023-11-14T22:13:20.123456789Z).
        UuidCase{1'700'000'000'123'456'789ULL, 7, 0x1111111111111111ULL, "3d85cd15-9cfe-4c03-894d-8def2c94dc03"}));

TEST(SyncIds, SpanIdMixesCounterClockAndThreadAndIsNeverZero) {
  EXPECT_EQ(ids::format_span_id(0x0123456789abcdefULL, 5, 0xfedcba9876543210ULL), "fffffffffffffffa");
  EXPECT_EQ(ids::format_span_id(0xff, 0, 0xf0), "000000000000000f");
  // count ^ nanos equal to the thread hash would give zero: it is 1 instead.
  EXPECT_EQ(ids::format_span_id(0x10, 0x01, 0x11), "0000000000000001");
  EXPECT_EQ(ids::format_span_id(0, 0, 0), "0000000000000001");
  EXPECT_EQ(ids::format_span_id(0, 1, 0), "0000000000000001");  // 1 the ordinary way
}

TEST(SyncIds, EpochNanosecondsWrapAndStopAtTheEpoch) {
  using namespace std::chrono;
  const auto at = [](auto d) { return system_clock::time_point(duration_cast<system_clock::duration>(d)); };
  EXPECT_EQ(ids::epoch_nanos(at(seconds(1'700'000'000) + nanoseconds(123'456'789))), 1'700'000'000'123'456'789ULL);
  EXPECT_EQ(ids::epoch_nanos(at(nanoseconds(0))), 0u);
  EXPECT_EQ(ids::epoch_nanos(at(nanoseconds(-1))), 0u);
  EXPECT_EQ(ids::epoch_nanos(at(seconds(-5))), 0u);
}

TEST(SyncIds, ThreadHashIsStablePerThreadAndDiffersBetweenThreads) {
  const std::uint64_t here = ids::thread_hash();
  EXPECT_EQ(ids::thread_hash(), here);
  std::uint64_t there = 0;
  std::thread([&] { there = ids::thread_hash(); }).join();
  EXPECT_NE(there, here);
}

// ---------------------------------------------------------------- generate_uuid

TEST(SyncIds, GeneratedIdCarriesTheClockTheCounterAndTheThread) {
  const std::uint64_t before = ids::epoch_nanos(std::chrono::system_clock::now());
  const std::string first = generate_uuid();
  const std::string second = generate_uuid();
  const std::uint64_t after = ids::epoch_nanos(std::chrono::system_clock::now());

  for (const std::string& id : {first, second}) {
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, kUuid)) << id;
    const IdParts p = parts(id);
    // The first two groups are the clock, read between `before` and `after`.
    EXPECT_LE((p.nanos48 - before) & kLow48, after - before) << id;
    // Groups 3 and 4 come from the same mix as group 5.
    EXPECT_EQ(p.group3, 0x4000 | (p.r48 & 0xfff)) << id;
    EXPECT_EQ(p.group4, 0x8000 + ((p.r48 >> 12) & 0x3fff)) << id;
  }
  EXPECT_NE(first, second);
  // Unmixing the thread hash and the clock leaves the counter: it went up by one.
  const std::uint64_t h = ids::thread_hash();
  const IdParts a = parts(first), b = parts(second);
  const std::uint64_t count_a = (a.r48 ^ h ^ a.nanos48) & kLow48;
  const std::uint64_t count_b = (b.r48 ^ h ^ b.nanos48) & kLow48;
  EXPECT_EQ((count_b - count_a) & kLow48, 1u);
}

TEST(SyncIds, IdsFromManyThreadsAtOnceAreAllDifferent) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(generate_uuid());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& ids : made) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// ---------------------------------------------------------------- build_traceparent

TEST(SyncIds, TraceparentCarriesTheExecutionIdAndAFreshSpan) {
  const std::string id = generate_uuid();
  const std::string first = build_traceparent(id);
  const std::string second = build_traceparent(id);
  for (const std::string& header : {first, second}) {
    EXPECT_EQ(header.size(), 55u) << header;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(header, m, kTraceparent)) << header;
    std::string trace = id;
    std::erase(trace, '-');
    EXPECT_EQ(m[1].str(), trace);
    EXPECT_NE(m[2].str(), std::string(16, '0'));
  }
  // Same execution, another span: the span counter moved on.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.substr(0, 36), second.substr(0, 36));
}

TEST(SyncIds, TraceparentOfAnyTextDropsOnlyItsDashes) {
  EXPECT_THAT(build_traceparent("ab-cd--ef"), ::testing::MatchesRegex("00-abcdef-[0-9a-f]{16}-01"));
  EXPECT_THAT(build_traceparent(""), ::testing::MatchesRegex("00--[0-9a-f]{16}-01"));
}

TEST(SyncIds, SpanIdsAreSixteenDigitsAndDiffer) {
  const std::string a = command::generate_span_id();
  const std::string b = command::generate_span_id();
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_THAT(b, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vesk::runtime::sync
