// The loop rule's check: a call that can block, made on a thread that runs an
// event loop, stops the program and names the call; anywhere else it passes.
#include "platform/base/blocking_check.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

class NoReactor final : public ThreadReactor {
 public:
  WatchId Watch(int, Clock::time_point, Watcher&) override { return 0; }
  void Unwatch(WatchId, AfterRemoval = AfterRemoval::kStaysOpen) override {}
};

TEST(BlockingCheckDeathTest, ABlockingCallOnALoopThreadStopsTheProgramAndNamesTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const LoopThreadScope loop;
        AssertMayBlock("waited client question");
      },
      "blocking call on an event-loop thread: waited client question");
  // A thread that publishes its reactor to code of another module is a
  // loop's thread too.
  EXPECT_DEATH(
      {
        NoReactor reactor;
        const ThreadReactor::Scope published(&reactor);
        AssertMayBlock("waited pipe exchange");
      },
      "waited pipe exchange");
}

TEST(BlockingCheck, OnlyTheLoopsOwnThreadAndOnlyWhileItRunsCount) {
  AssertMayBlock("outside any loop");
  {
    const LoopThreadScope loop;
    EXPECT_TRUE(LoopThreadScope::OnLoopThread());
    bool elsewhere = true;
    std::thread other([&] {
      elsewhere = LoopThreadScope::OnLoopThread();
      AssertMayBlock("on a worker beside the loop");
    });
    other.join();
    EXPECT_FALSE(elsewhere);
    {
      const LoopThreadScope nested;
    }
    EXPECT_TRUE(LoopThreadScope::OnLoopThread());
  }
  EXPECT_FALSE(LoopThreadScope::OnLoopThread());
  AssertMayBlock("after the loop ended");
}

}  // namespace
}  // namespace platform
