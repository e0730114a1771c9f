#include "platform/ui/message_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/message_loop.h"

namespace platform {
namespace {

struct Received {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD thread;
};

// A user-interface thread that owns one message window and pumps until quit.
class WindowThread {
 public:
  WindowThread() {
    m_thread = std::thread([this] {
      m_id = GetCurrentThreadId();
      m_hwnd = CreateMessageWindow([this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        m_received.push_back(Received{h, m, w, l, GetCurrentThreadId()});
        if (m == kStop) PostQuitMessage(0);
        return 0;
      });
      m_ready.Set();
      RunMessageLoop();
    });
    m_ready.Wait(INFINITE);
  }
  ~WindowThread() { Join(); }
  void Join() {
    if (!m_thread.joinable()) return;
    PostMessage(m_hwnd, kStop, 0, 0);
    m_thread.join();
  }
  HWND hwnd() const { return m_hwnd; }
  DWORD id() const { return m_id; }
  // Read only after Join.
  const std::vector<Received>& received() const { return m_received; }

  static constexpr UINT kStop = WM_USER + 99;

 private:
  Event m_ready;
  std::atomic<DWORD> m_id{0};
  HWND m_hwnd = nullptr;
  std::vector<Received> m_received;
  std::thread m_thread;
};

TEST(MessageWindowTest, PostFromAnyThreadRunsTheHandlerOnTheOwnerInOrder) {
  WindowThread ui;
  ASSERT_NE(ui.hwnd(), nullptr);
  EXPECT_TRUE(IsWindow(ui.hwnd()));
  EXPECT_EQ(GetWindowThreadId(ui.hwnd()), ui.id());

  std::thread poster([&] {
    EXPECT_TRUE(PostMessage(ui.hwnd(), 1224, 0, 11));
    EXPECT_TRUE(PostMessage(ui.hwnd(), 1224, 0, 22));
  });
  poster.join();
  EXPECT_TRUE(PostMessage(ui.hwnd(), 1224, 5, 33));
  ui.Join();

  ASSERT_EQ(ui.received().size(), 4u);
  const LPARAM expected[] = {11, 22, 33};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ui.received()[i].hwnd, ui.hwnd());
    EXPECT_EQ(ui.received()[i].message, 1224u);
    EXPECT_EQ(ui.received()[i].lParam, expected[i]);
    EXPECT_EQ(ui.received()[i].thread, ui.id());
  }
  EXPECT_EQ(ui.received()[2].wParam, 5u);
  // The window went with its thread.
  EXPECT_FALSE(IsWindow(ui.hwnd()));
  EXPECT_FALSE(PostMessage(ui.hwnd(), 1224, 0, 0));
}

TEST(MessageWindowTest, RefusesBadHandlesAndForeignDestroy) {
  EXPECT_EQ(CreateMessageWindow({}), nullptr);
  EXPECT_FALSE(PostMessage(nullptr, 1224, 0, 0));
  EXPECT_FALSE(IsWindow(nullptr));
  EXPECT_EQ(GetWindowThreadId(nullptr), 0u);
  EXPECT_FALSE(DestroyWindow(nullptr));

  WindowThread ui;
  EXPECT_FALSE(DestroyWindow(ui.hwnd())) << "only the owner may destroy";
  EXPECT_TRUE(IsWindow(ui.hwnd()));
}

TEST(MessageWindowTest, MessageQueuedForADestroyedWindowIsDropped) {
  int calls = 0;
  HWND hwnd = CreateMessageWindow([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return ++calls; });
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(PostMessage(hwnd, 1224, 0, 1));
  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_FALSE(PostMessage(hwnd, 1224, 0, 2));

  // A new window does not inherit the old handle's messages.
  HWND next = CreateMessageWindow([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return ++calls; });
  EXPECT_NE(next, hwnd);
  MSG msg;
  while (PeekMessage(&msg, PM_REMOVE)) DispatchMessage(&msg);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(DestroyWindow(next));
}

TEST(MessageWindowTest, HandlerMayDestroyItsOwnWindow) {
  HWND hwnd = nullptr;
  int calls = 0;
  hwnd = CreateMessageWindow([&](HWND h, UINT, WPARAM, LPARAM) -> LRESULT {
    ++calls;
    EXPECT_TRUE(DestroyWindow(h));
    return 0;
  });
  ASSERT_TRUE(PostMessage(hwnd, 1224, 0, 0));
  ASSERT_TRUE(PostMessage(hwnd, 1224, 0, 0));
  MSG msg;
  while (PeekMessage(&msg, PM_REMOVE)) DispatchMessage(&msg);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(IsWindow(hwnd));
}

}  // namespace
}  // namespace platform
