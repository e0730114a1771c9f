#include "platform/thread/system_thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/tick_count.h"

namespace platform {
namespace {

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Threads that were detached finish on their own; give them a moment.
bool ReturnsToThreadCount(int expected) {
  for (int i = 0; i < 2000 && ThreadCount() != expected; ++i) Sleep(1);
  return ThreadCount() == expected;
}

TEST(SystemThreadTest, SuspendedThreadHasItsIdButRunsOnlyAfterResume) {
  const int before = ThreadCount();
  std::atomic<DWORD> ranAs{0};
  Event ran;
  ThreadHandle t = CreateSystemThread(
      [&]() -> DWORD {
        ranAs = GetCurrentThreadId();
        ran.Set();
        return 42;
      },
      true);
  ASSERT_TRUE(t);
  const DWORD id = GetThreadId(t);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(ThreadCount(), before + 1) << "the thread exists while suspended";
  EXPECT_EQ(ran.Wait(20), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForThread(t, 0), WAIT_TIMEOUT);

  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(ResumeThread(t), 0u);
  EXPECT_EQ(WaitForThread(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ranAs, id);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ThreadCount(), before) << "a waited-for thread is joined";
  EXPECT_EQ(WaitForThread(t, 0), WAIT_OBJECT_0);
}

TEST(SystemThreadTest, DroppingHandlesLeavesNoThreadBehind) {
  const int before = ThreadCount();
  std::atomic<bool> suspendedBodyRan{false};
  // Never resumed: it ends without running its body.
  CreateSystemThread([&]() -> DWORD { suspendedBodyRan = true; return 0; }, true).reset();
  // Still running when dropped: it is detached and ends on its own.
  Event release;
  Event finished;
  CreateSystemThread([&]() -> DWORD {
    release.Wait(INFINITE);
    finished.Set();
    return 0;
  }, false).reset();
  release.Set();
  EXPECT_EQ(finished.Wait(5000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReturnsToThreadCount(before));
  EXPECT_FALSE(suspendedBodyRan);
}

TEST(SystemThreadTest, ThreadThatDropsItsOwnLastHandleDetachesItself) {
  const int before = ThreadCount();
  auto holder = std::make_shared<ThreadHandle>();
  Event stored;
  *holder = CreateSystemThread([holder, &stored]() -> DWORD {
    stored.Wait(INFINITE);
    holder->reset();
    return 0;
  }, false);
  ASSERT_TRUE(*holder);
  stored.Set();
  EXPECT_TRUE(ReturnsToThreadCount(before));
}

TEST(SystemThreadTest, RunningMeansResumedAndNotYetReturned) {
  EXPECT_FALSE(IsThreadRunning(nullptr));
  Event gate;
  ThreadHandle suspended = CreateSystemThread([] { return DWORD{0}; }, true);
  ASSERT_TRUE(suspended);
  EXPECT_FALSE(IsThreadRunning(suspended)) << "a thread never resumed never runs its body";
  ThreadHandle thread = CreateSystemThread([&gate] { return gate.Wait(INFINITE); }, false);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(IsThreadRunning(thread));
  gate.Set();
  ASSERT_EQ(WaitForThread(thread, 60000), WAIT_OBJECT_0);
  EXPECT_FALSE(IsThreadRunning(thread));
}

TEST(SystemThreadTest, NullHandlesFailSoftly) {
  ThreadHandle none;
  DWORD code = 0;
  EXPECT_EQ(GetThreadId(none), 0u);
  EXPECT_EQ(ResumeThread(none), 0xFFFFFFFFu);
  EXPECT_EQ(WaitForThread(none, 0), WAIT_FAILED);
  EXPECT_FALSE(GetExitCodeThread(none, &code));
  EXPECT_FALSE(SetThreadPriority(none, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetThreadPriority(none), THREAD_PRIORITY_ERROR_RETURN);
}

TEST(SystemThreadTest, CreationFailureSeamAppliesToTheCallingThreadOnly) {
  {
    ScopedThreadCreationFailure fail;
    EXPECT_FALSE(CreateSystemThread([]() -> DWORD { return 0; }, false));
  }
  ThreadHandle t = CreateSystemThread([]() -> DWORD { return 3; }, false, 64 * 1024);
  ASSERT_TRUE(t);
  EXPECT_EQ(WaitForThread(t, INFINITE), WAIT_OBJECT_0);
}

TEST(SystemThreadTest, PriorityIsBestEffort) {
  Event release;
  ThreadHandle t = CreateSystemThread([&]() -> DWORD { return release.Wait(INFINITE); }, false);
  ASSERT_TRUE(t);
  struct Case {
    int priority;
    bool accepted;
  } cases[] = {
      {THREAD_PRIORITY_BELOW_NORMAL, true},
      {THREAD_PRIORITY_ABOVE_NORMAL, true},  // refused without privilege, still accepted
      {THREAD_PRIORITY_TIME_CRITICAL, true},
      {THREAD_PRIORITY_NORMAL, true},
      {7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetThreadPriority(t, c.priority), c.accepted) << c.priority;
    if (c.accepted) {
      EXPECT_EQ(GetThreadPriority(t), c.priority);
    }
  }
  release.Set();
  EXPECT_EQ(WaitForThread(t, INFINITE), WAIT_OBJECT_0);
}

TEST(CurrentThreadTest, IdsMatchTheKernelsAndDifferAcrossThreads) {
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(syscall(SYS_gettid)));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  DWORD other = 0;
  ThreadHandle t = CreateSystemThread([&]() -> DWORD { other = GetCurrentThreadId(); return 0; }, false);
  ASSERT_EQ(WaitForThread(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(other, GetCurrentThreadId());
  EXPECT_EQ(other, GetThreadId(t));
}

TEST(CurrentThreadTest, SleepWaitsAndTickCountFollowsIt) {
  const ULONGLONG start64 = GetTickCount64();
  const DWORD start = GetTickCount();
  Sleep(25);
  EXPECT_GE(GetTickCount64() - start64, 25u);
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - start), 25u);
}

TEST(CurrentThreadTest, SleepingCostsNoCpu) {
  const ULONGLONG before = GetCurrentThreadCpuTimeUs();
  Sleep(50);
  EXPECT_LT(GetCurrentThreadCpuTimeUs() - before, 20000u);
}

}  // namespace
}  // namespace platform
