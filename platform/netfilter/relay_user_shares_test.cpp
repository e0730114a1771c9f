// The per-user share of a relay's connections: what is counted, and how
// often a user's refused connections are reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
