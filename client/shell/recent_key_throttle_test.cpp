#include "client/shell/recent_key_throttle.h"

#include <gtest/gtest.h>

namespace {

TEST(RecentKeyThrottleTest, ShowsAKeyOncePerIntervalMeasuredFromItsLastShowing) {
  DWORD now = 0;
  CRecentKeyThrottle throttle(60000, [&] { return now; });
  struct Step {
    DWORD at;
    const wchar_t* key;
    bool expected;
  };
  const Step steps[] = {
      {0, L"Update ready", true},
      {0, L"Update ready", false},
      {0, L"update ready", true},  // keys are case-sensitive
      {30000, L"Time left", true},  // another key is shown at once
      {60000, L"Update ready", false},  // exactly the interval: still inside
      {60001, L"Update ready", true},
      {90000, L"Update ready", false},  // measured from 60001 now, not 0
      {90001, L"Time left", true},
      {120002, L"Update ready", true},
  };
  for (const Step& s : steps) {
    now = s.at;
    EXPECT_EQ(throttle.ShouldNotify(s.key), s.expected) << "at " << s.at;
  }
}

TEST(RecentKeyThrottleTest, SurvivesTheTickCountWrapAndClearForgets) {
  DWORD now = 0xFFFFFF00u;
  CRecentKeyThrottle throttle(60000, [&] { return now; });
  EXPECT_TRUE(throttle.ShouldNotify(L"note"));
  now = 0x00000100u;  // 512 ms later, after the wrap
  EXPECT_FALSE(throttle.ShouldNotify(L"note"));
  throttle.Clear();
  EXPECT_TRUE(throttle.ShouldNotify(L"note"));
}

TEST(RecentKeyThrottleTest, KeysWhoseIntervalPassedAreForgotten) {
  DWORD now = 0;
  CRecentKeyThrottle throttle(60000, [&] { return now; });
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(throttle.ShouldNotify(L"site " + std::to_wstring(i)));
  EXPECT_EQ(throttle.Size(), 1000u);
  now = 60001;
  EXPECT_TRUE(throttle.ShouldNotify(L"later"));
  EXPECT_EQ(throttle.Size(), 1u);
}

}  // namespace
