#include "platform/ui/message_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/thread/current_thread.h"
#include "platform/thread/tick_count.h"
#include "platform/ui/timer.h"

namespace platform {
namespace {

int g_ticks = 0;

void QuitOnThirdTick(HWND, UINT, UINT_PTR id, DWORD) {
  if (++g_ticks == 3) {
    KillTimer(nullptr, id);
    PostQuitMessage(42);
  }
}

void CountTick(HWND, UINT, UINT_PTR, DWORD) { ++g_ticks; }

TEST(MessageLoopTest, RunsTasksAndTimersUntilQuit) {
  g_ticks = 0;
  std::vector<int> order;
  PeekMessage(nullptr, PM_NOREMOVE);  // a thread takes posts once it has a queue
  PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0, [&] { order.push_back(1); });
  PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0, [&] { order.push_back(2); });
  ASSERT_NE(SetTimer(nullptr, 0, 10, QuitOnThirdTick), 0u);
  EXPECT_EQ(RunMessageLoop(), 42);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(g_ticks, 3);
  EXPECT_EQ(NextTimerTimeout(), INFINITE);
}

// The step a foreign main loop calls when the queue's descriptor is readable
// or the time-out it was given has passed.
TEST(MessageLoopTest, PendingStepReportsNextDeadlineQuitAndLeftoverWork) {
  g_ticks = 0;
  int tasks = 0;
  PeekMessage(nullptr, PM_NOREMOVE);
  for (int i = 0; i < 5; ++i)
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0, [&] { ++tasks; });

  PumpResult capped = ProcessPendingMessages(2);
  EXPECT_EQ(tasks, 2);
  EXPECT_FALSE(capped.quit);
  EXPECT_EQ(capped.timeoutMs, 0u) << "work is left over";

  PumpResult idle = ProcessPendingMessages();
  EXPECT_EQ(tasks, 5);
  EXPECT_EQ(idle.timeoutMs, INFINITE) << "no timers";

  const UINT_PTR id = SetTimer(nullptr, 0, 500, CountTick);
  PumpResult waiting = ProcessPendingMessages();
  EXPECT_GT(waiting.timeoutMs, 0u);
  EXPECT_LE(waiting.timeoutMs, 500u);
  EXPECT_EQ(g_ticks, 0);

  SetTimer(nullptr, id, 10, CountTick);
  Sleep(20);
  ProcessPendingMessages();
  EXPECT_EQ(g_ticks, 1);
  KillTimer(nullptr, id);

  PostQuitMessage(7);
  PumpResult quit = ProcessPendingMessages();
  EXPECT_TRUE(quit.quit);
  EXPECT_EQ(quit.exitCode, 7);
}

}  // namespace
}  // namespace platform
