#include "client/shell/ksd/ping_server_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {
namespace {

// The service answers on the second ping: the window hears of it once, on
// the user-interface thread, unless it closed before the notice ran.
TEST(PingServerThreadTest, TellsTheWindowOnceTheServiceAnswersUnlessItClosed) {
  platform::ui::UiDispatcher dispatcher(false);
  platform::ui::UiDispatcher::SetCurrent(&dispatcher);
  for (const bool closedFirst : {false, true}) {
    SCOPED_TRACE(closedFirst ? "window closed" : "window open");
    std::atomic<int> pings{0};
    std::atomic<bool> answers{false};
    int reached = 0;
    auto notice = std::make_shared<CPingServerThread::Notice>([&] {
      EXPECT_TRUE(dispatcher.IsUiThread());
      ++reached;
    });
    auto* thread = new CPingServerThread(notice, [&] {
      // The window closes (lets go of its notice) while the answer comes.
      if (answers.load() && closedFirst) notice.reset();
      ++pings;
      dispatcher.Wake();
      return answers.load();
    });
    ASSERT_TRUE(thread->CreateThread(0));
    thread->StartWork();
    dispatcher.PumpUntil([&] { return pings.load() == 1; });
    // A request made while the worker is still at the last one is not
    // counted again.
    thread->WaitWhileBusy();
    answers = true;
    thread->StartWork();
    dispatcher.PumpUntil([&] { return pings.load() == 2; });
    thread->Stop();
    dispatcher.PumpUntil([&] { return dispatcher.Pending() == 0; });
    EXPECT_EQ(reached, closedFirst ? 0 : 1);
    EXPECT_EQ(pings.load(), 2);
  }
  platform::ui::UiDispatcher::SetCurrent(nullptr);
}

}  // namespace
}  // namespace client::shell
