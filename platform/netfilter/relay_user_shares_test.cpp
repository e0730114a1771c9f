// The per-user share of a relay's connections: what is counted, and how
// often a user's refused connections are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/netfilter/relay_loop.h"

namespace platform::netfilter {
namespace {

using std::chrono::milliseconds;

TEST(UserSharesTest, AUserPastItsShareIsRefusedAloneAndFreedRoomIsTaken) {
  UserShares users;
  users.set_limit(2);
  EXPECT_TRUE(users.Admit(1));
  EXPECT_TRUE(users.Admit(1));
  EXPECT_FALSE(users.Admit(1));
  EXPECT_TRUE(users.Admit(2));  // another user's share is its own
  users.Release(1);
  EXPECT_TRUE(users.Admit(1));
  EXPECT_FALSE(users.Admit(1));
}

// Loops admit and release one uid at once: none sees the uid hold more
// than its share at any moment, and every release counts, so the share is
// whole again once they are done.
TEST(UserSharesTest, LoopsAtOnceNeverPassTheShareNorLoseARelease) {
  constexpr std::size_t kLimit = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  UserShares users;
  users.set_limit(kLimit);
  std::atomic<std::size_t> holding{0};
  std::atomic<std::size_t> most{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < kThreads; ++t) {
    loops.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!users.Admit(7)) continue;
        admitted.fetch_add(1);
        const std::size_t now = holding.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (seen < now && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
        users.Release(7);
      }
    });
  }
  for (std::thread& loop : loops) loop.join();
  EXPECT_GT(admitted.load(), 0);
  EXPECT_LE(most.load(), kLimit);
  for (std::size_t i = 0; i < kLimit; ++i) EXPECT_TRUE(users.Admit(7)) << i;
  EXPECT_FALSE(users.Admit(7));
}

// A run of refusals is reported once at its start, then at most once a
// second with the count since; each user on its own clock.
TEST(UserSharesTest, RefusalsAreReportedAtTheStartOfARunThenOnceASecond) {
  static_assert(UserShares::kRefusalReportEvery == std::chrono::seconds(1), "the table is written for one second");
  struct Step {
    std::uint32_t uid;
    int atMs;
    std::size_t reported;
  };
  const std::vector<Step> steps = {
      {1, 0, 1},     // the first refusal: at once
      {1, 100, 0},   // a storm of them: counted, not written
      {1, 500, 0},
      {2, 600, 1},   // another user's first
      {1, 999, 0},
      {1, 1000, 4},  // a second on: the four since the last note
      {1, 1200, 0},
      {2, 1500, 0},
      {1, 9000, 2},  // after a quiet spell: at once, with the one left over
      {2, 9000, 2},
  };
  UserShares users;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atMs);
    EXPECT_EQ(users.NoteRefusal(step.uid, start + milliseconds(step.atMs)), step.reported) << "uid " << step.uid;
  }
}

}  // namespace
}  // namespace platform::netfilter
