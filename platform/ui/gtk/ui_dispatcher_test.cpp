#include "platform/ui/gtk/ui_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/event.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/message_window.h"
#include "platform/ui/timer.h"

namespace platform::ui {
namespace {

// A user-interface thread of the test's own: makes its dispatcher on a
// context of its own, runs it until the test ends it.
class UiThread {
 public:
  UiThread() {
    m_thread = std::thread([this] {
      PeekMessage(nullptr, PM_NOREMOVE);
      UiDispatcher dispatcher(false);
      m_dispatcher = &dispatcher;
      m_ready.Set();
      dispatcher.Run();
      m_stopping.Wait(INFINITE);
      m_dispatcher = nullptr;
    });
    m_ready.Wait(INFINITE);
  }
  ~UiThread() { Stop(); }
  // Ends the loop and destroys the dispatcher with whatever still waits.
  void Stop() {
    if (!m_thread.joinable()) return;
    m_dispatcher.load()->Quit(0);
    m_stopping.Set();
    m_thread.join();
  }
  UiDispatcher& dispatcher() { return *m_dispatcher.load(); }

 private:
  platform::Event m_ready;
  platform::Event m_stopping;
  std::atomic<UiDispatcher*> m_dispatcher{nullptr};
  std::thread m_thread;
};

TEST(UiDispatcherTest, TasksFromManyThreadsRunOnTheUiThreadInEachPostersOrder) {
  UiThread ui;
  std::mutex lock;
  std::vector<std::pair<int, int>> seen;
  std::thread::id ranOn;
  std::vector<std::thread> posters;
  for (int poster = 0; poster < 4; ++poster) {
    posters.emplace_back([&, poster] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(ui.dispatcher().Post([&, poster, i] {
          std::lock_guard guard(lock);
          ranOn = std::this_thread::get_id();
          seen.emplace_back(poster, i);
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  // A waited task runs after everything posted before it.
  std::thread::id uiThread;
  ASSERT_TRUE(ui.dispatcher().RunAndWait([&] { uiThread = std::this_thread::get_id(); }));
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(ranOn, uiThread);
  EXPECT_NE(uiThread, std::this_thread::get_id());
  int next[4] = {0, 0, 0, 0};
  for (auto [poster, i] : seen) EXPECT_EQ(i, next[poster]++);
}

TEST(UiDispatcherTest, RunAndWaitOnTheUiThreadRunsAtOnceAndAModalWaitKeepsTasksRunning) {
  UiThread ui;
  std::vector<std::string> order;
  ASSERT_TRUE(ui.dispatcher().RunAndWait([&] {
    // Inside a task, as a dialog would be: a wait on the UI thread that
    // another thread's work ends.
    order.push_back("outer");
    EXPECT_TRUE(ui.dispatcher().RunAndWait([&] { order.push_back("nested at once"); }));
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
      // The worker itself needs the UI thread before it can finish.
      EXPECT_TRUE(ui.dispatcher().RunAndWait([&] { order.push_back("worker's task"); }));
      workerDone = true;
      ui.dispatcher().Wake();
    });
    ui.dispatcher().PumpUntil([&] { return workerDone.load(); });
    worker.join();
    order.push_back("outer done");
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "nested at once", "worker's task", "outer done"}));
}

TEST(UiDispatcherTest, MessageWindowsAndTimersOfTheUiThreadRunUnderItsLoop) {
  UiThread ui;
  HWND window = nullptr;
  platform::Event gotMessage;
  platform::Event timerFired;
  static platform::Event* s_timerFired = nullptr;
  s_timerFired = &timerFired;
  ASSERT_TRUE(ui.dispatcher().RunAndWait([&] {
    window = CreateMessageWindow([&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
      if (message == WM_USER + 7) gotMessage.Set();
      return 0;
    });
    SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) {
      KillTimer(nullptr, id);
      s_timerFired->Set();
    });
  }));
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessage(window, WM_USER + 7, 0, 0));
  EXPECT_EQ(gotMessage.Wait(60000), WAIT_OBJECT_0);
  EXPECT_EQ(timerFired.Wait(60000), WAIT_OBJECT_0);
  ui.dispatcher().RunAndWait([&] { DestroyWindow(window); });
}

TEST(UiDispatcherTest, AClosedDispatcherRefusesPostsAndReleasesWaitersWithoutRunningTheirTasks) {
  UiThread ui;
  UiDispatcher& dispatcher = ui.dispatcher();
  std::atomic<bool> ran{false};
  std::future<bool> waiter;
  // The shut-down's order: the UI thread closes the dispatcher while a
  // worker waits for it, then waits for the worker.
  ASSERT_TRUE(dispatcher.RunAndWait([&] {
    waiter = std::async(std::launch::async, [&] { return dispatcher.RunAndWait([&] { ran = true; }); });
    while (dispatcher.Pending() == 0) std::this_thread::yield();
    dispatcher.Close();
    EXPECT_FALSE(waiter.get());
  }));
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(dispatcher.Post([] {}));
  EXPECT_FALSE(dispatcher.RunAndWait([] {}));
}

TEST(UiDispatcherTest, EmptyTasksAreRefused) {
  UiThread ui;
  EXPECT_FALSE(ui.dispatcher().Post({}));
  EXPECT_FALSE(ui.dispatcher().RunAndWait({}));
}

}  // namespace
}  // namespace platform::ui
