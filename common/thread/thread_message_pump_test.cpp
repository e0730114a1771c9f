#include "common/thread/thread_message_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/thread/mega_thread_win32.h"
#include "common/thread/testing/worker_test_support.h"
#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/tick_count.h"

namespace {

using platform::Event;

class PumpTest : public worker_test::NoThreadLeft {};

TEST_F(PumpTest, PumpDispatchesInOrderAndStopsAtQuit) {
  std::thread([] {
    const DWORD self = platform::GetCurrentThreadId();
    std::string seen;
    EXPECT_TRUE(ThreadMessagePump()) << "an empty queue";
    platform::PostThreadMessage(self, WM_APP, 0, 0, [&] { seen += 'a'; });
    platform::PostThreadMessage(self, WM_APP, 0, 0, [&] { seen += 'b'; });
    platform::PostThreadMessage(self, WM_QUIT, 0, 0);
    platform::PostThreadMessage(self, WM_APP, 0, 0, [&] { seen += 'c'; });
    EXPECT_FALSE(ThreadMessagePump());
    EXPECT_EQ(seen, "ab");
    EXPECT_TRUE(ThreadMessagePump());
    EXPECT_EQ(seen, "abc");
  }).join();
}

// The worker needs the owner's thread to run a task before it can answer,
// as a worker does that asks the user-interface thread for something.
class NeedsOwner : public CMegaThreadWin32 {
 public:
  NeedsOwner() : CMegaThreadWin32(-1) {}
  ~NeedsOwner() override { Stop(); }
  DWORD owner = 0;
  std::atomic<bool> ownerAnswered{false};

 protected:
  bool OnSignal() override {
    Event done;
    platform::PostThreadMessage(owner, WM_QUIT, 3, 0);
    platform::PostThreadMessage(owner, WM_APP, 0, 0, [&] { done.Set(); });
    ownerAnswered = done.Wait(5000) == WAIT_OBJECT_0;
    return true;
  }
};

TEST_F(PumpTest, PumpingWaitServesTheCallersQueueAndKeepsItsQuit) {
  NeedsOwner worker;
  std::thread([&] {
    platform::PeekMessage(nullptr, PM_NOREMOVE);
    worker.owner = platform::GetCurrentThreadId();
    ASSERT_TRUE(worker.StartWin32Thread());
    worker.SignalAndWait();
    EXPECT_TRUE(worker.ownerAnswered);
    platform::MSG msg;
    ASSERT_TRUE(platform::PeekMessage(&msg, PM_REMOVE)) << "the quit met during the wait is posted again";
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    worker.Stop();
  }).join();
}

class SlowWork : public CMegaThreadWin32 {
 public:
  SlowWork() : CMegaThreadWin32(-1) {}
  ~SlowWork() override { Stop(); }
  Event entered;

 protected:
  bool DoWork() override {
    entered.Set();
    platform::Sleep(200);
    return true;
  }
};

TEST_F(PumpTest, PumpingWaitSleepsInsteadOfSpinning) {
  SlowWork worker;
  ASSERT_TRUE(worker.StartWin32Thread());
  worker.RequestWork();
  ASSERT_EQ(worker.entered.Wait(5000), WAIT_OBJECT_0);
  std::atomic<ULONGLONG> cpuUs{0};
  std::atomic<ULONGLONG> wallMs{0};
  std::thread([&] {
    platform::PeekMessage(nullptr, PM_NOREMOVE);  // a queue to pump, as on a user-interface thread
    const ULONGLONG cpu = platform::GetCurrentThreadCpuTimeUs();
    const ULONGLONG start = platform::GetTickCount64();
    worker.Stop();
    wallMs = platform::GetTickCount64() - start;
    cpuUs = platform::GetCurrentThreadCpuTimeUs() - cpu;
  }).join();
  EXPECT_GE(wallMs, 100u) << "Stop returned before DoWork ended";
  EXPECT_LT(cpuUs, 50000u) << "the waiting thread burnt its core";
}

}  // namespace
