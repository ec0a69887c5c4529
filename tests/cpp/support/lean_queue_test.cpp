#include "support/lean_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "support/async.hpp"

namespace vesk {
namespace {

std::vector<int> contents(const LeanQueue<int>& q) { return {q.begin(), q.end()}; }

// Long runs of pushes, pops and puts at the head, against a std::deque: the
// queue holds the same values in the same order throughout, across the
// points where it drops the places taken out.
TEST(LeanQueue, KeepsTheOrderOfADequeThroughAnyMixOfOperations) {
  std::mt19937 rng(7);
  for (int run = 0; run < 20; ++run) {
    LeanQueue<int> q;
    std::deque<int> expected;
    int next = 0;
    for (int step = 0; step < 2000; ++step) {
      const unsigned op = rng() % 10;
      if (op < 5) {
        q.push_back(next);
        expected.push_back(next++);
      } else if (op < 9) {
        if (expected.empty()) continue;
        ASSERT_EQ(q.front(), expected.front());
        q.pop_front();
        expected.pop_front();
      } else {
        std::vector<int> front;
        for (unsigned k = rng() % 4; k > 0; --k) front.push_back(next++);
        expected.insert(expected.begin(), front.begin(), front.end());
        q.push_front(std::move(front));
      }
      ASSERT_EQ(q.size(), expected.size());
      ASSERT_EQ(q.empty(), expected.empty());
      if (!expected.empty()) ASSERT_EQ(q.back(), expected.back());
    }
    EXPECT_EQ(contents(q), std::vector<int>(expected.begin(), expected.end()));
  }
}

// A channel over the queue hands over values in order, more than its first
// buffered value among them, and differing error codes stay apart.
TEST(LeanQueue, ChannelsBufferedOverItDeliverInOrder) {
  boost::asio::io_context io;
  rt::Channel<void(boost::system::error_code, int)> values(io.get_executor(), 8);
  rt::Signal codes(io.get_executor(), 8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(values.try_send(boost::system::error_code{}, i));
  const auto refused = make_error_code(boost::system::errc::permission_denied);
  ASSERT_TRUE(codes.try_send(boost::system::error_code{}));
  ASSERT_TRUE(codes.try_send(refused));
  ASSERT_TRUE(codes.try_send(boost::system::error_code{}));
  std::vector<int> got;
  while (values.try_receive([&](boost::system::error_code, int v) { got.push_back(v); })) {
  }
  std::vector<boost::system::error_code> got_codes;
  while (codes.try_receive([&](boost::system::error_code ec) { got_codes.push_back(ec); })) {
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(got_codes, (std::vector<boost::system::error_code>{{}, refused, {}}));
}

}  // namespace
}  // namespace vesk
