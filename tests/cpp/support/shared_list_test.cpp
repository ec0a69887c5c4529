/*
 * Tests SharedList, a list whose copies share one store until one of them is changed, and
 * ListSharing, which hands back a stored list equal to the one given under the same key. Reads,
 * iteration and conversion to a const vector leave a shared store shared. edit() and push_back
 * give the changed list a store of its own first. The last test checks that concurrent calls to
 * share() also meet on one store.
 */
#include "support/shared_list.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using Words = SharedList<std::string>;

TEST(SharedList, CopiesShareUntilOneIsChanged) {
  const Words a{"x", "y"};
  Words b = a;
  EXPECT_TRUE(b.shares_with(a));
  // Copying hands over the same store: both lists return the very same vector object.
  EXPECT_EQ(&a.items(), &b.items());

  // edit() separates b from a before the write, so only b sees the new item.
  b.edit()[0] = "z";
  EXPECT_FALSE(b.shares_with(a));
  EXPECT_EQ(a, (std::vector<std::string>{"x", "y"}));  // the other holder never sees it
  EXPECT_EQ(b, (std::vector<std::string>{"z", "y"}));

  // push_back separates the list in the same way edit() does.
  Words c = a;
  c.push_back("w");
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(c, (std::vector<std::string>{"x", "y", "w"}));

  // A list with a store of its own is changed in place.
  const auto* store = &c.items();
  // c is already the only holder of its store, so edit() writes into it without copying.
  c.edit().pop_back();
  EXPECT_EQ(&c.items(), store);
}

TEST(SharedList, ReadingAsAVectorNeverCopies) {
  const Words a{"x"};
  Words b = a;
  // Converting to a const vector reference gives the shared store itself, with no copy.
  const std::vector<std::string>& seen = b;
  EXPECT_EQ(&seen, &a.items());
  std::string all;
  for (const auto& w : b) all += w;
  EXPECT_EQ(all, "x");
  EXPECT_EQ(b.front(), "x");
  EXPECT_EQ(b.at(0), "x");
  // at() checks the index and throws out_of_range, as a vector does.
  EXPECT_THROW((void)b.at(1), std::out_of_range);
  // None of the reads above separated b from a.
  EXPECT_TRUE(b.shares_with(a));
}

TEST(SharedList, EqualityIsOfTheItems) {
  struct Case {
    std::string name;
    Words a, b;
    bool equal;
  };
  const std::vector<Case> cases{
      {"both empty", {}, Words(std::vector<std::string>{}), true},
      {"equal apart", {"x", "y"}, {"x", "y"}, true},
      {"other order", {"x", "y"}, {"y", "x"}, false},
      {"one empty", {"x"}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // empty() agrees with size() for every case.
    EXPECT_EQ(c.a.empty() && c.b.empty(), c.a.size() + c.b.size() == 0) << c.name;
  }
}

TEST(ListSharing, EqualListsEndUpSharingOneStore) {
  ListSharing<std::string, std::string> sharing;
  const Words first = sharing.share(Words{"x", "y"}, "k");
  const Words again = sharing.share(Words{"x", "y"}, "k");
  // The second equal list under key "k" comes back holding the store of the first.
  EXPECT_TRUE(again.shares_with(first));
  // Under one key, lists that differ keep their own.
  const Words other = sharing.share(Words{"x", "z"}, "k");
  EXPECT_FALSE(other.shares_with(first));
  EXPECT_EQ(other, (std::vector<std::string>{"x", "z"}));
  EXPECT_TRUE(sharing.share(Words{"x", "z"}, "k").shares_with(other));
  // Equal items under another key are not looked for there.
  EXPECT_FALSE(sharing.share(Words{"x", "y"}, "j").shares_with(first));
  EXPECT_TRUE(sharing.share(Words{}, "k").empty());
}

// Eight threads share the same three lists under one key at the same time, and every result for a
// given list must hold the same store.
TEST(ListSharing, ThreadsSharingAtOnceGetOneStore) {
  ListSharing<std::string, std::string> sharing;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<Words>> got(kThreads);
  {
    // Each jthread joins when the block ends, so every thread has filled got before it is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(sharing.share(Words{"a", std::to_string(i % 3)}, "k"));
      });
  }
  for (const auto& list : got)
    for (int i = 0; i < kEach; ++i) {
      // The i-th list of each thread holds the same store as thread 0's list for i % 3. For
      // example, i = 4 is compared with got[0][1].
      EXPECT_TRUE(list[i].shares_with(got[0][i % 3]));
      EXPECT_EQ(list[i][1], std::to_string(i % 3));
    }
}

}  // namespace
}  // namespace vesk
