#include "platform/thread/message_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"

namespace platform {
namespace {

// Runs `body` on a new thread that has made its queue; returns its id once
// the queue exists. The thread ends when `body` returns.
class QueueThread {
 public:
  template <class F>
  explicit QueueThread(F body) {
    m_thread = std::thread([this, body] {
      PeekMessage(nullptr, PM_NOREMOVE);
      m_id = GetCurrentThreadId();
      m_ready.Set();
      body();
    });
    m_ready.Wait(INFINITE);
  }
  ~QueueThread() { Join(); }
  DWORD id() const { return m_id; }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  Event m_ready;
  std::atomic<DWORD> m_id{0};
  std::thread m_thread;
};

TEST(MessageQueueTest, PostingNeedsTheTargetToHaveMadeItsQueue) {
  Event go;
  std::atomic<DWORD> id{0};
  Event idKnown;
  std::thread t([&] {
    id = GetCurrentThreadId();
    idKnown.Set();
    go.Wait(INFINITE);
    PeekMessage(nullptr, PM_NOREMOVE);
    MSG msg;
    while (GetMessage(&msg)) {
    }
  });
  idKnown.Wait(INFINITE);
  EXPECT_FALSE(ThreadHasMessageQueue(id));
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  go.Set();
  while (!PostThreadMessage(id, WM_QUIT, 0, 0)) std::this_thread::yield();
  t.join();
  EXPECT_FALSE(ThreadHasMessageQueue(id)) << "the queue goes with its thread";
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
}

TEST(MessageQueueTest, PeekKeepsOrderAndOnlyRemoveTakes) {
  std::thread([] {
    const DWORD self = GetCurrentThreadId();
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, PM_NOREMOVE));
    ASSERT_TRUE(PostThreadMessage(self, WM_USER + 1, 11, -1));
    ASSERT_TRUE(PostThreadMessage(self, WM_APP, 22, 2));
    ASSERT_TRUE(PeekMessage(&msg, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    ASSERT_TRUE(PeekMessage(&msg, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.wParam, 11u);
    EXPECT_EQ(msg.lParam, -1);
    ASSERT_TRUE(PeekMessage(&msg, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_FALSE(PeekMessage(&msg, PM_REMOVE));
  }).join();
}

TEST(MessageQueueTest, QuitComesAfterPostedMessagesAndEndsGetMessage) {
  std::thread([] {
    const DWORD self = GetCurrentThreadId();
    PostQuitMessage(7);
    ASSERT_TRUE(PostThreadMessage(self, WM_USER, 1, 0));
    ASSERT_TRUE(PostThreadMessage(self, WM_USER, 2, 0));
    MSG msg;
    std::vector<WPARAM> seen;
    while (GetMessage(&msg)) seen.push_back(msg.wParam);
    EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2}));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessage(&msg, PM_REMOVE)) << "the quit is taken once";
  }).join();
}

TEST(MessageQueueTest, DispatchRunsTheTaskOnTheDispatchingThread) {
  std::atomic<DWORD> ranOn{0};
  std::atomic<int> plainDispatched{0};
  QueueThread worker([&] {
    MSG msg;
    while (GetMessage(&msg)) {
      TranslateMessage(&msg);
      if (!msg.task) ++plainDispatched;
      DispatchMessage(&msg);
    }
  });
  ASSERT_TRUE(PostThreadMessage(worker.id(), WM_USER, 0, 0));
  ASSERT_TRUE(PostThreadMessage(worker.id(), WM_APP, 0, 0, [&] { ranOn = GetCurrentThreadId(); }));
  ASSERT_TRUE(PostThreadMessage(worker.id(), WM_QUIT, 0, 0));
  worker.Join();
  EXPECT_EQ(ranOn, worker.id());
  EXPECT_EQ(plainDispatched, 1);
}

TEST(MessageQueueTest, PostFromAnotherThreadWakesAWaitOnInput) {
  Event never;
  std::array<Event*, 1> events{&never};
  std::atomic<DWORD> result{0};
  QueueThread waiter([&] { result = WaitForAnyOrInput(events, INFINITE); });
  ASSERT_TRUE(PostThreadMessage(waiter.id(), WM_USER, 0, 0));
  waiter.Join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
}

TEST(MessageQueueTest, InputWaitSleepsOnceTheQueueIsDrained) {
  std::thread([] {
    Event never;
    std::array<Event*, 1> events{&never};
    const DWORD self = GetCurrentThreadId();
    ASSERT_GE(CurrentThreadQueueFd(), 0);
    PostQuitMessage(0);
    ASSERT_TRUE(PostThreadMessage(self, WM_USER, 0, 0));
    EXPECT_EQ(WaitForAnyOrInput(events, 0), WAIT_OBJECT_0 + 1);
    MSG msg;
    EXPECT_TRUE(PeekMessage(&msg, PM_REMOVE));
    EXPECT_EQ(WaitForAnyOrInput(events, 0), WAIT_OBJECT_0 + 1) << "the pending quit is input too";
    EXPECT_TRUE(PeekMessage(&msg, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(WaitForAnyOrInput(events, 0), WAIT_TIMEOUT);
  }).join();
}

TEST(MessageQueueTest, ManyPostersLoseNothing) {
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  std::atomic<long> sum{0};
  QueueThread sink([&] {
    MSG msg;
    while (GetMessage(&msg)) sum += static_cast<long>(msg.wParam);
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(PostThreadMessage(sink.id(), WM_USER, i, 0));
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(PostThreadMessage(sink.id(), WM_QUIT, 0, 0));
  sink.Join();
  EXPECT_EQ(sum, kPosters * (kEach * (kEach + 1L) / 2));
}

}  // namespace
}  // namespace platform
