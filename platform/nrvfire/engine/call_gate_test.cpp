// A gate lets calls in while open and none once closed, and a withdrawal's
// wait ends only once every other call that entered has left.
#include "platform/nrvfire/engine/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace platform::nrvfire {
namespace {

TEST(CallGate, OpenLetsCallsInClosedNoneAndOwnCallsAreNotWaitedFor) {
  CallGate gate;
  EXPECT_FALSE(gate.closed());
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());  // nested on one thread
  EXPECT_TRUE(CallGate::InAnyCall());
  gate.Close();
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.Enter());
  // Both calls are this thread's own: the wait must not wait for itself.
  gate.WaitIdle();
  gate.Leave();
  gate.Leave();
  EXPECT_FALSE(CallGate::InAnyCall());
  gate.WaitIdle();
}

// A call on another thread that is inside when the gate closes holds the
// wait until it leaves, also when it leaves the closed way.
TEST(CallGate, WaitEndsOnlyAfterAnotherThreadsCallLeft) {
  CallGate gate;
  std::promise<void> inside;
  std::promise<void> mayLeave;
  std::atomic<bool> left{false};
  std::thread caller([&] {
    ASSERT_TRUE(gate.Enter());
    inside.set_value();
    mayLeave.get_future().wait();
    left.store(true);
    gate.Leave();
  });
  inside.get_future().wait();
  gate.Close();
  std::thread waiter([&] {
    gate.WaitIdle();
    EXPECT_TRUE(left.load());
  });
  mayLeave.set_value();
  waiter.join();
  caller.join();
}

// Calls come and go on several threads while the gate closes: once the wait
// returns, no call is inside and none gets in any more.
TEST(CallGate, NoCallIsInsideOnceTheWaitReturns) {
  CallGate gate;
  std::atomic<int> insideNow{0};
  std::atomic<bool> stop{false};
  std::atomic<int> entered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        if (!gate.Enter()) continue;
        insideNow.fetch_add(1);
        entered.fetch_add(1);
        insideNow.fetch_sub(1);
        gate.Leave();
      }
    });
  }
  while (entered.load() < 1000) std::this_thread::yield();
  gate.Close();
  gate.WaitIdle();
  EXPECT_EQ(insideNow.load(), 0);
  const int after = entered.load();
  EXPECT_FALSE(gate.Enter());
  stop.store(true);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(entered.load(), after);
}

}  // namespace
}  // namespace platform::nrvfire
