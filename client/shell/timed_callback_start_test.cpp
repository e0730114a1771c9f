#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "client/shell/main_window.h"
#include "client/shell/ui_request_manager.h"
#include "client/shell/ui_services_proxy.h"
#include "client/shell/testing/ui_test_support.h"
#include "common/timer/timed_callback.h"
#include "common/timer/timed_callback_manager.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/tick_count.h"
#include "tests/testkit/wait_until.h"

namespace {

using shelltest::UiThread;

std::atomic<DWORD> g_uiThread{0};
std::atomic<bool> g_tickedElsewhere{false};
std::atomic<int> g_ticksA{0};
std::atomic<int> g_ticksB{0};

void Check() {
  if (platform::GetCurrentThreadId() != g_uiThread) g_tickedElsewhere = true;
}
void TickA() {
  Check();
  ++g_ticksA;
}
void TickB() {
  Check();
  ++g_ticksB;
}

bool StartFromWorker(CTimedCallbackRepeating* callback) {
  bool started = false;
  std::thread([&] { started = callback->Start(); }).join();
  return started;
}

TEST(TimedCallbackStartTest, RepeatingStartedFromAWorkerTicksOnTheUiThreadUntilDeleted) {
  UIRequestManager& manager = GetUIRequestManager();
  UiThread ui(manager);
  g_uiThread = ui.id();
  g_tickedElsewhere = false;
  g_ticksA = 0;
  g_ticksB = 0;
  ASSERT_TRUE(manager.Start());

  const ULONGLONG startedAt = platform::GetTickCount64();
  auto* first = new CTimedCallbackRepeating(TickA, 50);
  ASSERT_TRUE(StartFromWorker(first));
  ASSERT_TRUE(testkit::WaitUntil([] { return g_ticksA >= 3; }));
  // Three periods must have passed; a timer that fired early or spun would not wait.
  EXPECT_GE(platform::GetTickCount64() - startedAt, 150u);

  int ticksAtDeletion = 0;
  UINT_PTR firstId = 0;
  ui.Run([&] {
    firstId = first->GetTimerId();
    delete first;
    ticksAtDeletion = g_ticksA;
  });
  // A second callback of the same period ticking three times shows time has
  // passed in which the first would have ticked too.
  auto* second = new CTimedCallbackRepeating(TickB, 50);
  ASSERT_TRUE(StartFromWorker(second));
  ASSERT_TRUE(testkit::WaitUntil([] { return g_ticksB >= 3; }));
  EXPECT_EQ(g_ticksA, ticksAtDeletion);
  EXPECT_FALSE(g_tickedElsewhere);

  ui.Run([&] {
    EXPECT_EQ(CTimedCallbackManager::Instance().Find(firstId), nullptr);
    delete second;
  });
  manager.Stop();
}

// A callback deleted while its start request still waits for the
// user-interface thread is not started, and the request does not reach the
// freed callback.
TEST(TimedCallbackStartTest, DeletingACallbackCancelsItsQueuedStart) {
  UIRequestManager& manager = GetUIRequestManager();
  UiThread ui(manager, false);  // no main window yet: requests wait for it
  g_uiThread = ui.id();
  g_tickedElsewhere = false;
  g_ticksA = 0;
  g_ticksB = 0;
  ASSERT_TRUE(manager.Start());

  auto* deleted = new CTimedCallbackRepeating(TickA, 50);
  ASSERT_TRUE(StartFromWorker(deleted));
  ASSERT_TRUE(StartFromWorker(deleted));  // two requests share one ticket
  std::thread([deleted] { delete deleted; }).join();

  ui.CreateMainWindow();
  // A later start makes the window run the waiting requests, in order.
  auto* later = new CTimedCallbackRepeating(TickB, 50);
  ASSERT_TRUE(StartFromWorker(later));
  ASSERT_TRUE(testkit::WaitUntil([] { return g_ticksB >= 3; }));
  EXPECT_EQ(g_ticksA, 0);
  EXPECT_FALSE(g_tickedElsewhere);
  ui.Run([&] { delete later; });
  manager.Stop();
}

TEST(TimedCallbackStartTest, StartIsRefusedWhileTheRequestQueueIsNotRunning) {
  UIRequestManager& manager = GetUIRequestManager();
  manager.Stop();
  CTimedCallbackRepeating callback(TickA, 50);
  EXPECT_FALSE(StartFromWorker(&callback));
  EXPECT_FALSE(UIServicesProxy().RunTimedCallback(&callback));
  EXPECT_EQ(callback.GetTimerId(), 0u);

  ASSERT_TRUE(manager.Start());
  EXPECT_FALSE(UIServicesProxy().RunTimedCallback(nullptr));
  manager.Stop();
}

TEST(TimedCallbackStartTest, StopDiscardsAPendingStartWithoutTouchingTheCallback) {
  ASSERT_EQ(GetMainWindowHandle(), nullptr);  // the start request cannot reach the UI thread
  UIRequestManager& manager = GetUIRequestManager();
  ASSERT_TRUE(manager.Start());
  CTimedCallbackRepeating callback(TickA, 50);  // not owned by the request
  ASSERT_TRUE(StartFromWorker(&callback));
  manager.Stop();
  EXPECT_EQ(callback.GetTimerId(), 0u);
}

}  // namespace
