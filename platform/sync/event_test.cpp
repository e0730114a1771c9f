#include "platform/sync/event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/sync/thread_input.h"

namespace platform {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

struct KindCase {
  Event::Kind kind;
  bool initiallySet;
  DWORD firstWait;
  bool setAfterWait;
};

TEST(EventTest, WaitConsumesOnlyAutoReset) {
  const KindCase cases[] = {
      {Event::Kind::Manual, false, WAIT_TIMEOUT, false},
      {Event::Kind::Manual, true, WAIT_OBJECT_0, true},
      {Event::Kind::Auto, false, WAIT_TIMEOUT, false},
      {Event::Kind::Auto, true, WAIT_OBJECT_0, false},
  };
  for (const KindCase& c : cases) {
    Event e(c.kind, c.initiallySet);
    ASSERT_TRUE(e.IsValid());
    EXPECT_EQ(e.IsSet(), c.initiallySet);
    EXPECT_EQ(e.IsSet(), c.initiallySet) << "IsSet must not consume";
    EXPECT_EQ(e.Wait(0), c.firstWait);
    EXPECT_EQ(e.IsSet(), c.setAfterWait);
    EXPECT_EQ(Readable(e.PollFd()), c.setAfterWait);
  }
}

TEST(EventTest, RepeatedSetsReleaseAnAutoEventOnce) {
  Event e(Event::Kind::Auto);
  e.Set();
  e.Set();
  e.Set();
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(EventTest, ResetClearsAndTrySetReportsWhoSetIt) {
  Event e;
  EXPECT_TRUE(e.TrySet());
  EXPECT_FALSE(e.TrySet());
  EXPECT_TRUE(e.IsSet());
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  EXPECT_TRUE(e.TrySet());
}

TEST(EventTest, TimedWaitDoesNotEndEarly) {
  Event e;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e.Wait(30), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(EventTest, SetFromAnotherThreadWakesAnEndlessWait) {
  Event e;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.Set();
  });
  EXPECT_EQ(e.Wait(INFINITE), WAIT_OBJECT_0);
  setter.join();
}

TEST(EventTest, OneSetOfAnAutoEventWakesExactlyOneWaiter) {
  Event e(Event::Kind::Auto);
  std::atomic<int> woken{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      ++ready;
      if (e.Wait(300) == WAIT_OBJECT_0) ++woken;
    });
  }
  while (ready < 4) std::this_thread::yield();
  e.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(e.IsSet());
}

TEST(EventTest, WokenWaiterMayDestroyTheEventAtOnce) {
  for (int i = 0; i < 200; ++i) {
    for (const bool watchCleared : {false, true}) {
      auto* e = new Event(i % 2 == 0 ? Event::Kind::Manual : Event::Kind::Auto);
      if (watchCleared) e->ClearedPollFd();
      std::thread setter([e] { e->Set(); });
      EXPECT_EQ(e->Wait(INFINITE), WAIT_OBJECT_0);
      delete e;
      setter.join();
    }
  }
}

TEST(EventTest, WaitForAnyReportsTheFirstSetAndConsumesOnlyIt) {
  Event manual;
  Event autoA(Event::Kind::Auto);
  Event autoB(Event::Kind::Auto);
  std::array<Event*, 3> events{&manual, &autoA, &autoB};
  EXPECT_EQ(WaitForAny(events, 0), WAIT_TIMEOUT);

  autoA.Set();
  autoB.Set();
  EXPECT_EQ(WaitForAny(events, 0), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(autoA.IsSet());
  EXPECT_TRUE(autoB.IsSet());
  EXPECT_EQ(WaitForAny(events, 0), WAIT_OBJECT_0 + 2);

  manual.Set();
  autoA.Set();
  EXPECT_EQ(WaitForAny(events, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(manual.IsSet());
  EXPECT_TRUE(autoA.IsSet()) << "a lower index won; the later event stays set";
}

TEST(EventTest, WaitForAnyFailsOnMissingEvent) {
  Event e(Event::Kind::Manual, true);
  std::array<Event*, 2> events{&e, nullptr};
  EXPECT_EQ(WaitForAny(events, 0), WAIT_FAILED);
}

TEST(EventTest, ClearedConditionWakesWhenAnotherThreadResets) {
  Event e(Event::Kind::Manual, true);
  EXPECT_EQ(e.WaitUntilClear(0), WAIT_TIMEOUT);
  std::thread resetter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.Reset();
  });
  EXPECT_EQ(e.WaitUntilClear(INFINITE), WAIT_OBJECT_0);
  resetter.join();
  e.Set();
  EXPECT_EQ(e.WaitUntilClear(0), WAIT_TIMEOUT);
}

TEST(EventTest, ConsumingAnAutoEventCountsAsCleared) {
  Event e(Event::Kind::Auto, true);
  EXPECT_EQ(e.WaitUntilClear(0), WAIT_TIMEOUT);
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.WaitUntilClear(0), WAIT_OBJECT_0);
}

TEST(EventTest, SetAndClearedDescriptorsStayInStepUnderRaces) {
  Event e(Event::Kind::Auto);
  const int cleared = e.ClearedPollFd();
  ASSERT_GE(cleared, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) e.Set();
        if (t == 1) e.Reset();
        if (t == 2) e.Wait(0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(Readable(e.PollFd()), Readable(cleared));
}

TEST(EventTest, InputDescriptorEndsTheWaitAfterTheEvents) {
  UniqueFd owned(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(owned);
  const int input = owned.Get();
  Event e;
  std::array<Event*, 1> events{&e};

  EXPECT_EQ(WaitForAnyOrInput(events, 0), WAIT_TIMEOUT) << "no queue: events only";
  SetCurrentThreadInputFd(input);
  EXPECT_EQ(WaitForAnyOrInput(events, 0), WAIT_TIMEOUT);
  const std::uint64_t one = 1;
  ASSERT_EQ(write(input, &one, sizeof one), 8);
  EXPECT_EQ(WaitForAnyOrInput(events, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForAny(events, 0), WAIT_TIMEOUT) << "WaitForAny ignores input";
  e.Set();
  EXPECT_EQ(WaitForAnyOrInput(events, 0), WAIT_OBJECT_0) << "events come before input";
  SetCurrentThreadInputFd(-1);
  owned.Reset();
}

}  // namespace
}  // namespace platform
