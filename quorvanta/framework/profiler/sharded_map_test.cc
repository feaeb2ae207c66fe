/*
 * Exercises the map through its locking iterators, first on one thread, then with several threads
 * updating and walking it at once. An iterator on an entry holds a shard lock, so each one is let
 * go before the next lookup.
 */
#include "quorvanta/framework/profiler/sharded_map.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace {
TEST(ShardedMapTest, FindInsertAndIterate) {
  ShardedMap<std::string, int> map(1000);
  EXPECT_TRUE(map.begin() == map.end());
  EXPECT_TRUE(map.find("a") == map.end());
  EXPECT_TRUE(map.insert({"a", 1}).second);
  EXPECT_FALSE(map.insert({"a", 2}).second);
  EXPECT_TRUE(map.insert({"b", 3}).second);
  EXPECT_EQ(map.size(), 2u);
  {
    // `found` keeps its shard locked, so this block must end before the loop below locks every
    // shard on the same thread.
    auto found = map.find("a");
    ASSERT_TRUE(found != map.end());
    EXPECT_EQ(found->second, 1);
    found->second = 5;
  }
  std::set<std::string> keys;
  int sum = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    keys.insert(it->first);
    sum += it->second;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
  // The 5 written through the iterator counts, the rejected 2 does not: 5 + 3 = 8.
  EXPECT_EQ(sum, 8);
}

TEST(ShardedMapThreadTest, ConcurrentUpdatesThroughIteratorsLoseNothing) {
  ShardedMap<std::string, int> map(100);
  constexpr int kKeys = 20;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int k = 0; k < kKeys; ++k) map.insert({absl::StrCat("k", k), 0});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          auto found = map.find(absl::StrCat("k", k));
          // A plain int is enough, because `found` holds the shard lock until this pass ends.
          ++found->second;
        }
        int visited = 0;
        for (auto it = map.begin(); it != map.end(); ++it) ++visited;
        EXPECT_EQ(visited, kKeys);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(map.find(absl::StrCat("k", k))->second, kThreads * kRounds);
  }
}
}  // namespace
}  // namespace quorvanta
