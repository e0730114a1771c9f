#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "client/shell/dialog_template.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {
namespace {

class RunBesideLoopTest : public ::testing::Test {
 protected:
  RunBesideLoopTest() { platform::ui::UiDispatcher::SetCurrent(&m_dispatcher); }
  ~RunBesideLoopTest() override { platform::ui::UiDispatcher::SetCurrent(nullptr); }

  platform::ui::UiDispatcher m_dispatcher{false};
};

TEST_F(RunBesideLoopTest, RunsBesideTheTurningLoopOnlyOnTheUserInterfaceThread) {
  // On the loop's thread: the work waits for a task of the loop, which only
  // a loop that keeps turning runs.
  bool besideRan = false;
  EXPECT_TRUE(RunBesideTheLoop([&] { besideRan = m_dispatcher.RunAndWait([] {}); }));
  EXPECT_TRUE(besideRan);
  bool offRan = false;
  RunOffTheLoop([&] { offRan = m_dispatcher.RunAndWait([] {}); });
  EXPECT_TRUE(offRan);

  // Another thread: the one that must wait on its own road is told so; the
  // dialogs' form runs the work there at once.
  std::thread other([] {
    bool ran = false;
    EXPECT_FALSE(RunBesideTheLoop([&] { ran = true; }));
    EXPECT_FALSE(ran);
    RunOffTheLoop([&] { ran = true; });
    EXPECT_TRUE(ran);
  });
  other.join();
}

TEST_F(RunBesideLoopTest, AQuitUnderTheRunLetsGoOfTheWindowsAndEndsWithoutTheLoop) {
  std::atomic<bool> letGo{false};
  bool answered = true;
  // The work asks the loop for something after the program began to quit:
  // without the run's end of the dispatcher it would wait for good.
  EXPECT_TRUE(RunBesideTheLoop(
      [&] {
        m_dispatcher.Quit(0);
        while (!letGo.load()) std::this_thread::yield();
        answered = m_dispatcher.RunAndWait([] {});
      },
      [&] { letGo = true; }));
  EXPECT_TRUE(letGo.load());
  EXPECT_FALSE(answered);
  EXPECT_FALSE(m_dispatcher.Post([] {}));
}

}  // namespace
}  // namespace client::shell
