#include "platform/service/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace platform::service {
namespace {

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOneAndNeverLowersIt) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  const rlim_t hard = original.rlim_max;
  if (hard != RLIM_INFINITY && hard < 128) GTEST_SKIP() << "hard descriptor limit " << hard << " is too low to test";

  // A process started with a small soft limit, as services often are.
  rlimit small{64, original.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  const DescriptorLimit raised = RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(raised.before, 64u);
  EXPECT_EQ(raised.soft, now.rlim_cur);
  if (hard != RLIM_INFINITY) {
    EXPECT_EQ(raised.hard, hard);
    EXPECT_EQ(raised.soft, hard);
  } else {
    EXPECT_GT(raised.soft, 64u);
  }

  // Already at the top: nothing changes.
  const DescriptorLimit again = RaiseDescriptorLimit();
  EXPECT_EQ(again.before, raised.soft);
  EXPECT_EQ(again.soft, raised.soft);

  setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace platform::service
