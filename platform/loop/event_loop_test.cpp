#include "platform/loop/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace platform {
namespace {

using Clock = ThreadReactor::Clock;
using Why = ThreadReactor::Watcher::Why;

// Records what its watch reported, and hands it to a waiting test.
class RecordingWatcher : public ThreadReactor::Watcher {
 public:
  explicit RecordingWatcher(EventLoop& loop) : m_loop(loop) {}
  void OnWatch(Why why) override {
    reports.push_back(why);
    // A readable descriptor stays readable: the watch ends here so that it
    // reports once.
    if (why == Why::kReady) m_loop.Unwatch(id);
    if (reports.size() == 1) m_first.set_value(why);
  }
  Why First() { return m_first.get_future().get(); }

  ThreadReactor::WatchId id = 0;
  std::vector<Why> reports;

 private:
  EventLoop& m_loop;
  std::promise<Why> m_first;
};

// Runs `task` on the loop and waits for it.
template <typename Task>
void OnLoop(EventLoop& loop, Task task) {
  std::promise<void> done;
  ASSERT_TRUE(loop.Post([&] {
    task();
    done.set_value();
  }));
  done.get_future().get();
}

TEST(EventLoopTest, PostedTasksRunInOrderOnTheLoopsThread) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  std::vector<int> order;
  bool onLoop = true;
  for (int i = 0; i < 100; ++i) {
    loop.Post([&, i] {
      onLoop = onLoop && loop.IsCurrent() && ThreadReactor::Current() == &loop;
      order.push_back(i);
      // What a task posts runs too, without a wake-up of its own.
      if (i == 99) loop.Post([&] { order.push_back(100); });
    });
  }
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(loop.IsCurrent());
}

TEST(EventLoopTest, WatchesReportReadyDeadlineAndStop) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int quiet[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet), 0);
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  RecordingWatcher ready(loop);
  RecordingWatcher due(loop);
  RecordingWatcher stopped(loop);
  OnLoop(loop, [&] {
    ready.id = loop.Watch(pair[0], Clock::time_point::max(), ready);
    due.id = loop.Watch(quiet[0], Clock::now() + std::chrono::milliseconds(20), due);
    stopped.id = loop.Watch(quiet[1], Clock::time_point::max(), stopped);
  });
  EXPECT_NE(ready.id, 0u);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_EQ(ready.First(), Why::kReady);
  EXPECT_EQ(due.First(), Why::kDeadline);
  OnLoop(loop, [&] { EXPECT_EQ(loop.WatchCount(), 1u); });
  loop.Stop();
  EXPECT_EQ(stopped.reports, std::vector<Why>{Why::kStopping});
  EXPECT_EQ(ready.reports, std::vector<Why>{Why::kReady});
  EXPECT_EQ(due.reports, std::vector<Why>{Why::kDeadline});
  // A stopped loop takes nothing more.
  EXPECT_FALSE(loop.Post([] {}));
  for (const int fd : {pair[0], pair[1], quiet[0], quiet[1]}) close(fd);
}

TEST(EventLoopTest, TimersRunWhenDueAndALoopStartsAgain) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  std::promise<Clock::time_point> ran;
  Clock::time_point when;
  OnLoop(loop, [&] {
    when = Clock::now() + std::chrono::milliseconds(20);
    loop.RunAt(when, [&] { ran.set_value(Clock::now()); });
  });
  EXPECT_GE(ran.get_future().get(), when);
  loop.Stop();
  ASSERT_TRUE(loop.Start());
  bool again = false;
  OnLoop(loop, [&] { again = loop.IsCurrent(); });
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace platform
