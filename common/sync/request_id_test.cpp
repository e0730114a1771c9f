#include "common/sync/request_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

namespace common::sync {
namespace {

// The random part an id gets when the generator was seeded with `seed`.
std::int32_t DrawAfterSeed(std::int32_t seed) {
  std::srand(static_cast<unsigned>(seed));
  return static_cast<std::int32_t>((static_cast<std::int64_t>(std::rand()) + 1) % 99);
}

TEST(RequestIdTest, EachIdIsCounterTimes100PlusADrawSeededWithThePreviousId) {
  RequestIdGenerator generator;
  std::int32_t first = generator.Next();
  EXPECT_EQ(first, 100 + DrawAfterSeed(14159));
  std::int32_t second = generator.Next();
  EXPECT_EQ(second, 200 + DrawAfterSeed(first));
  EXPECT_EQ(generator.Next(), 300 + DrawAfterSeed(second));
}

TEST(RequestIdTest, DrawMatchesTheCLibraryForEverySeedKind) {
  // Seed 0 (taken as 1), the ids' whole range in steps, and seeds whose
  // first word is negative as a 32-bit number.
  std::vector<unsigned> seeds = {0u, 1u, 2u, 14159u, 99u, 6500098u, 2147483646u, 2147483647u, 2147483648u,
                                 4294967295u};
  for (unsigned seed = 100; seed <= 6500098; seed += 997) seeds.push_back(seed);
  for (unsigned seed : seeds) {
    std::srand(seed);
    ASSERT_EQ(FirstDrawAfterSeed(seed), std::rand()) << "seed " << seed;
  }
}

TEST(RequestIdTest, CounterWrapsToOneAfter65000Ids) {
  RequestIdGenerator generator;
  for (std::int32_t counter = 1; counter <= 65000; ++counter) {
    std::int32_t id = generator.Next();
    ASSERT_EQ(id / 100, counter);
    ASSERT_LE(id % 100, 98);
  }
  std::int32_t wrapped = generator.Next();
  EXPECT_GE(wrapped, 100);
  EXPECT_LE(wrapped, 198);
}

TEST(RequestIdTest, ConcurrentCallersGetDistinctCountersAndAnUnbrokenChain) {
  RequestIdGenerator generator;
  constexpr int kThreads = 8;
  constexpr int kIds = 500;
  std::vector<std::vector<std::int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) ids[t].push_back(generator.Next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::map<std::int32_t, std::int32_t> byCounter;
  for (const auto& list : ids) {
    for (std::int32_t id : list) byCounter[id / 100] = id;
  }
  EXPECT_EQ(byCounter.size(), static_cast<std::size_t>(kThreads * kIds));
  EXPECT_EQ(byCounter.rbegin()->first, kThreads * kIds);
  // Whichever thread drew it, each id is seeded with the id of the counter
  // before it, as one caller drawing them all would have it.
  for (auto it = std::next(byCounter.begin()); it != byCounter.end(); ++it) {
    ASSERT_EQ(it->second % 100, DrawAfterSeed(std::prev(it)->second)) << "counter " << it->first;
  }
}

TEST(RequestIdTest, ProcessWideIdsFollowTheSameRule) {
  std::int32_t a = RequestId();
  std::int32_t b = RequestId();
  EXPECT_EQ(b / 100, a / 100 + 1);
  EXPECT_EQ(b % 100, DrawAfterSeed(a));
}

}  // namespace
}  // namespace common::sync
