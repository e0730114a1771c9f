#include "client/shell/progress_manager.h"

#include <gtest/gtest.h>

#include <vector>

namespace client::shell {
namespace {

// A window that records what it was shown and cancels on request.
struct FakeWindow : IProgressWindow {
  std::vector<ProgressState>* shown = nullptr;
  void Refresh(const ProgressState& state) override { shown->push_back(state); }
};

class ProgressManagerTest : public ::testing::Test {
 protected:
  ProgressHooks Hooks() {
    ProgressHooks hooks;
    hooks.tickMs = [this] { return m_now; };
    hooks.pump = [this] { ++m_pumps; };
    hooks.makeWindow = [this](const platform::ui::BuilderWindow*, std::function<void()> onCancel) {
      m_cancel = std::move(onCancel);
      auto window = std::make_unique<FakeWindow>();
      window->shown = &m_shown;
      ++m_made;
      return window;
    };
    hooks.pumpIntervalMs = 50;
    return hooks;
  }

  std::uint64_t m_now = 1000;
  int m_pumps = 0;
  int m_made = 0;
  std::function<void()> m_cancel;
  std::vector<ProgressState> m_shown;
};

TEST_F(ProgressManagerTest, StateSetBeforeStartIsShownByStartWithoutEarlierRefresh) {
  CProgressManager manager(Hooks());
  manager.Initialize(nullptr);
  manager.SetPosition(42);
  manager.ShowProgressBar(true);
  EXPECT_TRUE(m_shown.empty());
  EXPECT_EQ(manager.State().position, 42);
  manager.Start();
  ASSERT_EQ(m_shown.size(), 1u);
  EXPECT_EQ(m_shown.back().position, 42);
  EXPECT_FALSE(m_shown.back().visible);  // made hidden
  manager.SetVisible(true);
  EXPECT_TRUE(m_shown.back().visible);
  manager.Stop();
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(manager.State().position, 0);  // reset with the window
}

TEST_F(ProgressManagerTest, ACancelHoldsUntilTheNextStart) {
  CProgressManager manager(Hooks());
  manager.Initialize(nullptr);
  manager.Start();
  EXPECT_FALSE(manager.IsCancelled());
  ASSERT_TRUE(m_cancel);
  m_cancel();
  EXPECT_TRUE(manager.IsCancelled());
  manager.SetPosition(10);
  EXPECT_TRUE(manager.IsCancelled());
  manager.Stop();
  manager.Start();
  EXPECT_FALSE(manager.IsCancelled());
  EXPECT_EQ(m_made, 2);
}

TEST_F(ProgressManagerTest, TheLoopIsPumpedAtMostOncePerInterval) {
  CProgressManager manager(Hooks());
  manager.Initialize(nullptr);
  manager.Start();
  m_now += 50;
  manager.SetPosition(1);
  manager.SetPosition(2);  // same instant: no second pump
  EXPECT_EQ(m_pumps, 1);
  m_now += 49;
  manager.IsCancelled();
  EXPECT_EQ(m_pumps, 1);
  m_now += 1;
  manager.GetPosition();
  EXPECT_EQ(m_pumps, 2);
  EXPECT_EQ(m_shown.back().position, 2);
}

TEST_F(ProgressManagerTest, ALongStatusLineIsCutToTheStateSize) {
  CProgressManager manager(Hooks());
  manager.Initialize(nullptr);
  manager.SetSubText(std::wstring(150, L'x'));
  EXPECT_EQ(manager.State().statusLine.size(), kProgressTextMax);
}

}  // namespace
}  // namespace client::shell
