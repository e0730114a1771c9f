#include "core/service/client/listener_message_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace core::service {
namespace {

TEST(ListenerMessageId, CountsFromOneAndWrapsAfter65000) {
  ResetListenerMessageIdsForTesting();
  for (std::uint32_t counter = 1; counter <= 65000; ++counter) {
    const std::uint32_t id = NextListenerMessageId();
    ASSERT_EQ(id / 100, counter);
    ASSERT_LE(id % 100, 98u);
  }
  const std::uint32_t wrapped = NextListenerMessageId();
  EXPECT_GE(wrapped, 100u);
  EXPECT_LE(wrapped, 198u);
}

TEST(ListenerMessageId, EveryThreadGetsAnIdOfItsOwn) {
  ResetListenerMessageIdsForTesting();
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NextListenerMessageId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> counters;
  for (const auto& list : ids) {
    for (std::uint32_t id : list) counters.insert(id / 100);
  }
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*counters.begin(), 1u);
  EXPECT_EQ(*counters.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
}

}  // namespace
}  // namespace core::service
