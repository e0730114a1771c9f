#include "platform/ui/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/tick_count.h"
#include "platform/ui/message_loop.h"

namespace platform {
namespace {

struct Call {
  UINT message;
  UINT_PTR id;
  DWORD thread;
};
std::vector<Call> g_calls;

void RecordProc(HWND, UINT message, UINT_PTR id, DWORD) {
  g_calls.push_back(Call{message, id, GetCurrentThreadId()});
}

// Each test starts and ends with no timer on the test thread and an empty queue.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  void TearDown() override {
    for (UINT_PTR id : m_made) KillTimer(nullptr, id);
    MSG msg;
    while (PeekMessage(&msg, PM_REMOVE)) {
    }
    EXPECT_EQ(NextTimerTimeout(), INFINITE);
  }
  UINT_PTR Make(UINT period, TIMERPROC proc = RecordProc, UINT_PTR id = 0) {
    const UINT_PTR made = SetTimer(nullptr, id, period, proc);
    if (made != 0) m_made.push_back(made);
    return made;
  }
  // Waits (sleeping in the loop) for the next WM_TIMER and takes it.
  static MSG NextTimerMessage() {
    MSG msg;
    while (GetMessageWithTimers(&msg) && msg.message != WM_TIMER) DispatchMessage(&msg);
    return msg;
  }

  std::vector<UINT_PTR> m_made;
};

TEST_F(TimerTest, RefusesWindowTimersAndForeignOrUnknownIds) {
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(1), 0, 10, RecordProc), 0u);
  EXPECT_FALSE(KillTimer(nullptr, 0));
  EXPECT_FALSE(KillTimer(nullptr, static_cast<UINT_PTR>(-1)));

  const UINT_PTR mine = Make(1000);
  ASSERT_NE(mine, 0u);
  EXPECT_FALSE(KillTimer(reinterpret_cast<HWND>(1), mine));
  bool otherKilled = true;
  std::thread([&] { otherKilled = KillTimer(nullptr, mine); }).join();
  EXPECT_FALSE(otherKilled);
  EXPECT_TRUE(KillTimer(nullptr, mine));
  EXPECT_FALSE(KillTimer(nullptr, mine));
}

TEST_F(TimerTest, IdsAreUniqueAcrossThreadsAndResetKeepsTheId) {
  const UINT_PTR a = Make(1000);
  const UINT_PTR b = Make(1000);
  UINT_PTR other = 0;
  std::thread([&] {
    other = SetTimer(nullptr, 0, 1000, RecordProc);
    KillTimer(nullptr, other);
  }).join();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(other, a);
  EXPECT_NE(other, b);

  // Resetting `a` to a short period keeps its id and makes it due soon.
  EXPECT_EQ(SetTimer(nullptr, a, 10, RecordProc), a);
  EXPECT_LE(NextTimerTimeout(), 10u);
  // An id this thread does not own is not reset; a new timer is made.
  const UINT_PTR fresh = Make(1000, RecordProc, other);
  EXPECT_NE(fresh, other);
}

TEST_F(TimerTest, ElapsesAsWmTimerThatRunsTheProcedureOnTheOwnerThread) {
  const UINT_PTR id = Make(10);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 3; ++i) {
    MSG msg = NextTimerMessage();
    ASSERT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, id);
    EXPECT_EQ(msg.lParam, reinterpret_cast<LPARAM>(&RecordProc));
    DispatchMessage(&msg);
  }
  ASSERT_EQ(g_calls.size(), 3u);
  for (const Call& c : g_calls) {
    EXPECT_EQ(c.message, WM_TIMER);
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.thread, GetCurrentThreadId());
  }
}

TEST_F(TimerTest, TimerTakenBeforeKillStillCallsOnceThenNothing) {
  const UINT_PTR id = Make(10);
  MSG stale = NextTimerMessage();
  ASSERT_TRUE(KillTimer(nullptr, id));
  DispatchMessage(&stale);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].id, id);
  EXPECT_EQ(NextTimerTimeout(), INFINITE);
  Sleep(20);
  EXPECT_FALSE(PeekMessageWithTimers(nullptr, PM_NOREMOVE));
}

TEST_F(TimerTest, PostedMessagesGoBeforeDueTimersAndQuitEndsTimers) {
  Make(10);
  Sleep(20);
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 1, 7, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessageWithTimers(&msg, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u);
  ASSERT_TRUE(PeekMessageWithTimers(&msg, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);

  Sleep(20);
  PostQuitMessage(3);
  EXPECT_FALSE(GetMessageWithTimers(&msg));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(TimerTest, LateLoopGetsOneMessageNotABurst) {
  Make(10);
  Sleep(60);  // several periods pass unserved
  MSG msg;
  ASSERT_TRUE(PeekMessageWithTimers(&msg, PM_NOREMOVE));
  ASSERT_TRUE(PeekMessageWithTimers(&msg, PM_REMOVE));  // peeking did not consume it
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_FALSE(PeekMessageWithTimers(&msg, PM_REMOVE));
  EXPECT_GT(NextTimerTimeout(), 0u);
}

TEST_F(TimerTest, WaitingForATimerSleepsRatherThanSpins) {
  Make(150);
  const ULONGLONG cpuBefore = GetCurrentThreadCpuTimeUs();
  MSG msg = NextTimerMessage();
  const ULONGLONG cpuUsed = GetCurrentThreadCpuTimeUs() - cpuBefore;
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_LT(cpuUsed, 75'000u) << "the wait burned the CPU";
}

TEST_F(TimerTest, TimerCallsAfterTheThreadsTimersAreGoneFailSoftly) {
  // Objects that stop their timers from destructors may run after the
  // thread's timer table has gone (statics at exit); they get 0 and false.
  struct LateUser {
    UINT_PTR* made;
    bool* killed;
    ~LateUser() {
      *made = SetTimer(nullptr, 0, 10, RecordProc);
      *killed = KillTimer(nullptr, 1);
    }
  };
  UINT_PTR made = 1;
  bool killed = true;
  std::thread([&] {
    thread_local LateUser user{&made, &killed};  // made first, so destroyed last
    (void)user;
    ASSERT_NE(SetTimer(nullptr, 0, 1000, RecordProc), 0u);
  }).join();
  EXPECT_EQ(made, 0u);
  EXPECT_FALSE(killed);
}

}  // namespace
}  // namespace platform
