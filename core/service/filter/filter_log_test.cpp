#include "core/service/filter/filter_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"

namespace core::service {
namespace {

void SetLogLevel(DWORD level) { WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, level); }

// A scope reads the level once; a change made meanwhile is seen by the next
// scope, and at once outside any scope or on another thread.
TEST(DecisionLogScopeTest, KeepsTheLevelItBeganWith) {
  SetLogLevel(1);
  {
    const DecisionLogScope outer;
    SetLogLevel(0);
    EXPECT_TRUE(FilterLogOn());
    {
      const DecisionLogScope inner;  // not the outermost: no new reading
      EXPECT_TRUE(FilterLogOn());
    }
    EXPECT_TRUE(FilterLogOn());
    bool elsewhere = true;
    std::thread([&elsewhere] { elsewhere = FilterLogOn(); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_FALSE(FilterLogOn());
  const DecisionLogScope next;
  SetLogLevel(3);
  EXPECT_FALSE(FilterLogOn());
  SetLogLevel(0);
}

}  // namespace
}  // namespace core::service
