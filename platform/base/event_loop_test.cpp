#include "platform/base/event_loop.h"

#include "platform/base/blocking_check.h"
#include "tests/testkit/wait_until.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// Reads what came and leaves its descriptor to be watched again, as a kept
// connection between two questions does.
// Closes the pair's first socket by giving its number to a new pair's end,
// and its second with it: pair[0] is then another socket under the same
// number, whose peer is pair[1].
void ReplaceUnderTheSameNumber(int pair[2]) {
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  ASSERT_EQ(dup3(other[0], pair[0], O_CLOEXEC), pair[0]);
  close(other[0]);
  close(pair[1]);
  pair[1] = other[1];
}

class KeepingWatcher : public ThreadReactor::Watcher {
 public:
  KeepingWatcher(EventLoop& loop, int fd) : m_loop(loop), m_fd(fd) {}
  void OnWatch(Why why) override {
    char byte = 0;
    if (why == Why::kReady && read(m_fd, &byte, 1) == 1) got += byte;
    m_loop.Unwatch(id, EventLoop::AfterRemoval::kWatchedAgain);
    m_done.set_value();
  }
  void Wait() { m_done.get_future().get(); }

  ThreadReactor::WatchId id = 0;
  std::string got;

 private:
  EventLoop& m_loop;
  int m_fd;
  std::promise<void> m_done;
};

TEST(EventLoopTest, AWatchLeftForTheNextOneReportsOnlyToTheNextEvenWhenTheDescriptorWasReplaced) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  // Each question: a new watch on the same descriptor, then a byte.
  const auto ask = [&](KeepingWatcher& watcher, char byte) {
    OnLoop(loop, [&] { watcher.id = loop.Watch(pair[0], Clock::time_point::max(), watcher); });
    ASSERT_NE(watcher.id, 0u);
    ASSERT_EQ(write(pair[1], &byte, 1), 1);
    watcher.Wait();
  };
  KeepingWatcher first(loop, pair[0]);
  ask(first, 'a');
  KeepingWatcher second(loop, pair[0]);
  ask(second, 'b');
  EXPECT_EQ(first.got, "a");
  EXPECT_EQ(second.got, "b");
  OnLoop(loop, [&] { EXPECT_EQ(loop.WatchCount(), 0u); });

  // The descriptor is closed and its number given to another socket: the
  // spent registration went with the close, and the next watch still hears.
  ASSERT_NO_FATAL_FAILURE(ReplaceUnderTheSameNumber(pair));
  KeepingWatcher third(loop, pair[0]);
  ask(third, 'c');
  EXPECT_EQ(third.got, "c");

  // Left before it reported: it ends as Unwatch ends it, and what comes
  // later goes to the next watch alone.
  KeepingWatcher unheard(loop, pair[0]);
  OnLoop(loop, [&] {
    unheard.id = loop.Watch(pair[0], Clock::time_point::max(), unheard);
    loop.Unwatch(unheard.id, EventLoop::AfterRemoval::kWatchedAgain);
  });
  KeepingWatcher fourth(loop, pair[0]);
  ask(fourth, 'd');
  EXPECT_EQ(fourth.got, "d");
  EXPECT_EQ(unheard.got, "");
  loop.Stop();
  for (const int fd : pair) close(fd);
}

// A kept watch's watcher: reads one byte a report (so that a rest reports
// again), logs what it heard, and ends its watch at the peer's hang-up.
class KeptReader : public ThreadReactor::Watcher {
 public:
  KeptReader(EventLoop& loop, int fd) : m_loop(loop), m_fd(fd) {}
  void OnWatch(Why why) override {
    std::string heard = why == Why::kDeadline ? "D" : why == Why::kStopping ? "S" : "";
    if (why == Why::kReady) {
      char byte = 0;
      if (read(m_fd, &byte, 1) == 1) {
        heard = std::string(1, byte);
      } else {
        heard = "H";
        m_loop.Unwatch(id);
      }
    }
    std::lock_guard guard(m_lock);
    m_log += heard;
    m_changed.notify_all();
  }
  // Waits until the log is `expected` (or, after a generous limit, gives
  // what it has).
  std::string WaitFor(const std::string& expected) {
    std::unique_lock guard(m_lock);
    m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_log == expected; });
    return m_log;
  }

  ThreadReactor::WatchId id = 0;

 private:
  EventLoop& m_loop;
  int m_fd;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_log;
};

TEST(EventLoopTest, AKeptWatchHearsEveryWaitUntilItEndsAndNeverReportsToTheNextOne) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  // A one-shot watch left its spent registration for the next: the kept
  // watch takes it over.
  KeepingWatcher oneShot(loop, pair[0]);
  OnLoop(loop, [&] { oneShot.id = loop.Watch(pair[0], Clock::time_point::max(), oneShot); });
  ASSERT_EQ(write(pair[1], "o", 1), 1);
  oneShot.Wait();

  KeptReader kept(loop, pair[0]);
  OnLoop(loop, [&] { kept.id = loop.WatchKept(pair[0], kept); });
  ASSERT_NE(kept.id, 0u);
  // An unread rest reports again; later input too, with no new watch.
  ASSERT_EQ(write(pair[1], "ab", 2), 2);
  EXPECT_EQ(kept.WaitFor("ab"), "ab");
  ASSERT_EQ(write(pair[1], "c", 1), 1);
  EXPECT_EQ(kept.WaitFor("abc"), "abc");
  // A deadline reports once and leaves the watch in place.
  OnLoop(loop, [&] { loop.SetKeptDeadline(kept.id, Clock::now() + std::chrono::milliseconds(5)); });
  EXPECT_EQ(kept.WaitFor("abcD"), "abcD");
  ASSERT_EQ(write(pair[1], "d", 1), 1);
  EXPECT_EQ(kept.WaitFor("abcDd"), "abcDd");
  OnLoop(loop, [&] { EXPECT_EQ(loop.WatchCount(), 1u); });

  // Ended, its descriptor's number given to another socket: the next kept
  // watch there hears alone, and so does a one-shot one after it.
  OnLoop(loop, [&] { loop.Unwatch(kept.id); });
  ASSERT_NO_FATAL_FAILURE(ReplaceUnderTheSameNumber(pair));
  KeptReader next(loop, pair[0]);
  OnLoop(loop, [&] { next.id = loop.WatchKept(pair[0], next); });
  ASSERT_EQ(write(pair[1], "e", 1), 1);
  EXPECT_EQ(next.WaitFor("e"), "e");
  // The peer's hang-up reports too; the watcher ends the watch there.
  ASSERT_EQ(shutdown(pair[1], SHUT_WR), 0);
  EXPECT_EQ(next.WaitFor("eH"), "eH");
  OnLoop(loop, [&] { EXPECT_EQ(loop.WatchCount(), 0u); });

  // One still in place at the stop hears it.
  KeptReader stopped(loop, pair[1]);
  OnLoop(loop, [&] { stopped.id = loop.WatchKept(pair[1], stopped); });
  loop.Stop();
  EXPECT_EQ(stopped.WaitFor("S"), "S");
  EXPECT_EQ(kept.WaitFor("abcDd"), "abcDd");
  for (const int fd : pair) close(fd);
}

// Logs its calls at the round's end.
class RoundEndLog : public ThreadReactor::RoundEnd {
 public:
  RoundEndLog(std::vector<std::string>& log, std::string name, std::function<void()> then = {})
      : m_log(log), m_name(std::move(name)), m_then(std::move(then)) {}
  void OnRoundEnd() override {
    m_log.push_back(m_name);
    if (m_then) m_then();
  }

 private:
  std::vector<std::string>& m_log;
  std::string m_name;
  std::function<void()> m_then;
};

TEST(EventLoopTest, RoundEndCallsComeAfterTheRoundsWorkAndAWakeWhileReportingCostsNoRound) {
  EventLoop loop;
  std::atomic<std::uint64_t> wakeups{0};
  loop.CountWakeupsInto(&wakeups);
  ASSERT_TRUE(loop.Start());
  std::vector<std::string> log;
  // The one that a round-end call asks for runs in the same round, and so
  // does the one that a deadline's end asks for, last.
  std::promise<std::uint64_t> ended;
  RoundEndLog afterDeadline(log, "after deadline", [&] { ended.set_value(wakeups.load()); });
  RoundEndLog late(log, "late");
  RoundEndLog first(log, "first", [&] { EXPECT_TRUE(loop.CallAtRoundEnd(late)); });
  RoundEndLog cancelled(log, "cancelled");
  RoundEndLog last(log, "last");
  // A kept watch whose deadline passes while the round runs: what the round
  // asked to do at its end is done before the deadline is reported.
  int quiet[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet), 0);
  struct DeadlineLog : ThreadReactor::Watcher {
    EventLoop* loop = nullptr;
    std::vector<std::string>* log = nullptr;
    ThreadReactor::RoundEnd* then = nullptr;
    void OnWatch(Why why) override {
      log->push_back(why == Why::kDeadline ? "deadline" : "other");
      if (why == Why::kDeadline) {
        EXPECT_TRUE(loop->CallAtRoundEnd(*then));
      }
    }
  } deadline;
  deadline.loop = &loop;
  deadline.log = &log;
  deadline.then = &afterDeadline;
  ThreadReactor::WatchId deadlineId = 0;
  std::uint64_t asked = 0;
  ASSERT_TRUE(loop.Post([&] {
    asked = wakeups.load();
    deadlineId = loop.WatchKept(quiet[0], deadline);
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(1);
    loop.SetKeptDeadline(deadlineId, due);
    EXPECT_TRUE(loop.CallAtRoundEnd(first));
    EXPECT_TRUE(loop.CallAtRoundEnd(cancelled));
    EXPECT_TRUE(loop.CallAtRoundEnd(last));
    loop.CancelRoundEnd(cancelled);
    loop.RunAt(Clock::now() - std::chrono::milliseconds(1), [&] { log.push_back("timer"); });
    log.push_back("task");
    // The round goes on past the deadline (a thread held up under load).
    while (Clock::now() <= due) std::this_thread::sleep_until(due + std::chrono::milliseconds(1));
  }));
  // All in the one round of the task.
  EXPECT_EQ(ended.get_future().get(), asked);
  EXPECT_EQ(log, (std::vector<std::string>{"task", "timer", "first", "last", "late", "deadline", "after deadline"}));
  // Only on the loop's own thread.
  EXPECT_FALSE(loop.CallAtRoundEnd(late));
  OnLoop(loop, [&] { loop.Unwatch(deadlineId); });
  for (const int fd : quiet) close(fd);

  // A watcher that wakes its loop and posts while the round's reports are
  // delivered: the task runs in that round, and the loop then sleeps until
  // the next post (one wait each, no empty round between).
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  struct WakingWatcher : ThreadReactor::Watcher {
    EventLoop* loop = nullptr;
    std::atomic<std::uint64_t>* wakeups = nullptr;
    std::promise<std::uint64_t> posted;
    int fd = -1;
    void OnWatch(Why) override {
      char byte = 0;
      EXPECT_EQ(read(fd, &byte, 1), 1);
      loop->Wake();
      loop->Post([this] { posted.set_value(wakeups->load()); });
    }
  } waking;
  waking.loop = &loop;
  waking.wakeups = &wakeups;
  waking.fd = pair[0];
  ThreadReactor::WatchId id = 0;
  OnLoop(loop, [&] { id = loop.WatchKept(pair[0], waking); });
  ASSERT_NE(id, 0u);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  const std::uint64_t reported = waking.posted.get_future().get();
  std::promise<std::uint64_t> next;
  ASSERT_TRUE(loop.Post([&] { next.set_value(wakeups.load()); }));
  EXPECT_EQ(next.get_future().get(), reported + 1);
  OnLoop(loop, [&] { loop.Unwatch(id); });
  loop.Stop();
  for (const int fd : pair) close(fd);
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

// Records the tags reported to it; the first report of `closer` removes the
// registration `victim` and registers `newcomer` in its place.
class RecordingIo : public EventLoop::IoHandler {
 public:
  explicit RecordingIo(EventLoop& loop) : m_loop(loop) {}
  void OnIo(std::uint64_t tag, std::uint32_t) override {
    tags.push_back(tag);
    if (tag == 1 && victim != 0) {
      m_loop.RemoveIo(victim);
      victim = 0;
      replaced = m_loop.AddIo(newcomerFd, EPOLLIN, *this, 3);
    }
    if (tag == 4) m_loop.RemoveIo(oneShot);
  }

  std::vector<std::uint64_t> tags;
  EventLoop::IoId victim = 0;
  EventLoop::IoId replaced = 0;
  EventLoop::IoId oneShot = 0;
  int newcomerFd = -1;

 private:
  EventLoop& m_loop;
};

TEST(EventLoopTest, ARemovedRegistrationReportsNothingEvenWhenItsPlaceIsTaken) {
  int a[2], b[2], c[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c), 0);
  // Both readable before the loop waits: one round reports them together,
  // whichever comes first.
  ASSERT_EQ(write(a[1], "x", 1), 1);
  ASSERT_EQ(write(b[1], "x", 1), 1);
  EventLoop loop;
  RecordingIo io(loop);
  io.newcomerFd = c[0];
  ASSERT_TRUE(loop.Open());
  // Edge-triggered, so that each reports once; registered before the start.
  ASSERT_NE(loop.AddIo(a[0], EPOLLIN | EPOLLET, io, 1), 0u);
  io.victim = loop.AddIo(b[0], EPOLLIN | EPOLLET, io, 2);
  ASSERT_NE(io.victim, 0u);
  ASSERT_TRUE(loop.Start());
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  std::vector<std::uint64_t> tags;
  EventLoop::IoId replaced = 0;
  OnLoop(loop, [&] { tags = io.tags; replaced = io.replaced; });
  // Tag 2 may have come before tag 1 removed it; never after, and the
  // registration that took its slot (not readable) never hears its report.
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 1u), 1);
  EXPECT_LE(std::count(tags.begin(), tags.end(), 2u), 1);
  if (tags.size() == 2) {
    EXPECT_EQ(tags[0], 2u);
  }
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 3u), 0);
  EXPECT_NE(replaced, 0u);
  loop.Stop();
  for (const int* pair : {a, b, c}) {
    close(pair[0]);
    close(pair[1]);
  }
}

TEST(EventLoopTest, AOneShotRegistrationWaitsToBeArmedAgain) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EventLoop loop;
  RecordingIo io(loop);
  ASSERT_TRUE(loop.Start());
  EventLoop::IoId id = 0;
  OnLoop(loop, [&] { id = loop.AddIo(pair[0], EPOLLIN | EPOLLONESHOT, io, 7); });
  ASSERT_NE(id, 0u);
  // Still readable (nothing reads it), yet reported once until armed again.
  std::size_t seen = 0;
  for (int round = 0; round < 5; ++round) OnLoop(loop, [&] { seen = io.tags.size(); });
  EXPECT_EQ(seen, 1u);
  OnLoop(loop, [&] { EXPECT_TRUE(loop.ModifyIo(id, EPOLLIN | EPOLLONESHOT)); });
  for (int round = 0; round < 5; ++round) OnLoop(loop, [&] { seen = io.tags.size(); });
  EXPECT_EQ(seen, 2u);
  OnLoop(loop, [&] { loop.RemoveIo(id, EventLoop::AfterRemoval::kClosed); });
  loop.Stop();
  close(pair[0]);
  close(pair[1]);
}

// A kept watch's watcher that reads all there is at each report and logs
// it, or "-" for a report that found nothing to read.
class DrainingReader : public ThreadReactor::Watcher {
 public:
  explicit DrainingReader(int fd) : m_fd(fd) {}
  void OnWatch(Why why) override {
    if (why != Why::kReady) return;
    char bytes[64];
    const ssize_t n = read(m_fd, bytes, sizeof bytes);
    log += n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "-";
  }
  std::string log;

 private:
  int m_fd;
};

// Between two pieces of a round's work: asks for the round's end, serves a
// slice, and notes what the slice did.
class SlicingIo : public EventLoop::IoHandler {
 public:
  SlicingIo(EventLoop& loop, ThreadReactor::RoundEnd& roundEnd, std::vector<std::string>& roundEnds,
            DrainingReader& reader)
      : m_loop(loop), m_roundEnd(roundEnd), m_roundEnds(roundEnds), m_reader(reader) {}
  void OnIo(std::uint64_t, std::uint32_t) override {
    EXPECT_TRUE(m_loop.CallAtRoundEnd(m_roundEnd));
    m_loop.ServeSlice();
    roundEndsBySlice = m_roundEnds.size();
    heardBySlice = m_reader.log;
  }
  std::size_t roundEndsBySlice = 0;
  std::string heardBySlice;

 private:
  EventLoop& m_loop;
  ThreadReactor::RoundEnd& m_roundEnd;
  std::vector<std::string>& m_roundEnds;
  DrainingReader& m_reader;
};

TEST(EventLoopTest, ASliceOfARoundWritesWhatItAskedAndReadsKeptWatchesThatTheWaitThenSkips) {
  int io[2], kept[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, kept), 0);
  EventLoop loop;
  loop.SetSliceLength(Clock::duration::zero());
  ASSERT_TRUE(loop.Start());
  std::vector<std::string> roundEnds;
  RoundEndLog roundEnd(roundEnds, "flush");
  DrainingReader reader(kept[0]);
  SlicingIo slicing(loop, roundEnd, roundEnds, reader);
  OnLoop(loop, [&] {
    ASSERT_NE(loop.WatchKept(kept[0], reader), 0u);
    ASSERT_NE(loop.AddIo(io[0], EPOLLIN | EPOLLET, slicing, 1), 0u);
    // Both ready before the next wait, the kept watch second: its report is
    // in the round's batch when the first one's slice reads it.
    ASSERT_EQ(write(io[1], "i", 1), 1);
    ASSERT_EQ(write(kept[1], "x", 1), 1);
  });
  OnLoop(loop, [] {});
  OnLoop(loop, [&] {
    // The slice wrote what the round had asked for and read the answer then,
    // and the round's own report of the watch, stale by then, never came.
    EXPECT_EQ(slicing.roundEndsBySlice, 1u);
    EXPECT_EQ(slicing.heardBySlice, "x");
    EXPECT_EQ(reader.log, "x");
    EXPECT_EQ(roundEnds.size(), 1u);
  });
  // Skipped for that round only: later input reports as ever.
  ASSERT_EQ(write(kept[1], "y", 1), 1);
  OnLoop(loop, [] {});
  OnLoop(loop, [&] { EXPECT_EQ(reader.log, "xy"); });
  loop.Stop();
  for (const int* pair : {io, kept}) {
    close(pair[0]);
    close(pair[1]);
  }
}

// Takes a slice at a point of the round: from a descriptor's report (the
// wait's reports still being delivered), or from the round's part once
// armed, after it made a kept watch and another descriptor ready.
class TakingSlices : public EventLoop::IoHandler, public EventLoop::Part {
 public:
  TakingSlices(EventLoop& loop, DrainingReader& reader) : m_loop(loop), m_reader(reader) {}
  void OnIo(std::uint64_t tag, std::uint32_t) override {
    if (tag == 2) ++lateReports;
    if (tag == 1 && m_loop.SliceDue()) m_loop.ServeDueSlice(true);
  }
  void OnRound(bool) override {
    if (!std::exchange(armed, false)) return;
    EXPECT_EQ(write(keptPeer, "y", 1), 1);
    EXPECT_EQ(write(latePeer, "z", 1), 1);
    if (m_loop.SliceDue()) m_loop.ServeDueSlice(true);
    heardByTake = m_reader.log;
    lateByTake = lateReports;
  }
  bool armed = false;
  int keptPeer = -1;
  int latePeer = -1;
  int lateReports = 0;
  std::string heardByTake;
  int lateByTake = 0;

 private:
  EventLoop& m_loop;
  DrainingReader& m_reader;
};

TEST(EventLoopTest, ASliceTakesWhatCameSinceTheWaitOnceTheWaitsReportsAreIn) {
  int io[2], kept[2], late[2];
  for (int* pair : {io, kept, late}) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  EventLoop loop;
  loop.SetSliceLength(Clock::duration::zero());
  DrainingReader reader(kept[0]);
  TakingSlices taking(loop, reader);
  taking.keptPeer = kept[1];
  taking.latePeer = late[1];
  loop.AddPart(taking);
  ASSERT_TRUE(loop.Start());
  OnLoop(loop, [&] {
    ASSERT_NE(loop.WatchKept(kept[0], reader), 0u);
    ASSERT_NE(loop.AddIo(io[0], EPOLLIN | EPOLLET, taking, 1), 0u);
    ASSERT_NE(loop.AddIo(late[0], EPOLLIN | EPOLLET, taking, 2), 0u);
    ASSERT_EQ(write(io[1], "i", 1), 1);
    ASSERT_EQ(write(kept[1], "x", 1), 1);
    taking.armed = true;
  });
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  OnLoop(loop, [&] {
    // While the wait's reports were delivered, the slice read the kept watch
    // alone (the wait's own report of it skipped, never read as empty); the
    // part's take then had what came since: the kept watch again, although a
    // slice of its round read it already, and the other descriptor, once.
    EXPECT_EQ(taking.heardByTake, "xy");
    EXPECT_EQ(taking.lateByTake, 1);
    EXPECT_EQ(reader.log, "xy");
    EXPECT_EQ(taking.lateReports, 1);
  });
  loop.Stop();
  for (const int* pair : {io, kept, late}) {
    close(pair[0]);
    close(pair[1]);
  }
}

// A part that counts its rounds, asks for one by its clock and notes the
// order of the stop.
class CountingPart : public EventLoop::Part {
 public:
  explicit CountingPart(std::vector<std::string>& log) : m_log(log) {}
  void OnLoopStart() override {
    onLoopThread = LoopThreadScope::OnLoopThread();
    m_log.push_back("start");
  }
  void OnRound(bool) override {
    if (due != Clock::time_point::max() && Clock::now() >= due) {
      due = Clock::time_point::max();
      m_dueCame.set_value();
    }
  }
  Clock::time_point NextDue() override { return due; }
  void OnStopping() override { m_log.push_back("stopping"); }
  void OnStopped() override { m_log.push_back("stopped"); }
  void WaitDue() { m_dueCame.get_future().get(); }

  Clock::time_point due = Clock::time_point::max();
  bool onLoopThread = false;

 private:
  std::vector<std::string>& m_log;
  std::promise<void> m_dueCame;
};

class LoggingWatcher : public ThreadReactor::Watcher {
 public:
  explicit LoggingWatcher(std::vector<std::string>& log) : m_log(log) {}
  void OnWatch(Why why) override { m_log.push_back(why == Why::kStopping ? "watch stopping" : "watch other"); }

 private:
  std::vector<std::string>& m_log;
};

TEST(EventLoopTest, PartsWakeTheLoopByTheirClockAndHearTheStopAroundTheWatches) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::vector<std::string> log;
  CountingPart part(log);
  LoggingWatcher watcher(log);
  EventLoop loop;
  loop.AddPart(part);
  ASSERT_TRUE(loop.Start());
  // Nothing else wakes the loop: only the part's due time ends its wait.
  OnLoop(loop, [&] {
    part.due = Clock::now() + std::chrono::milliseconds(20);
    EXPECT_NE(loop.Watch(pair[0], Clock::time_point::max(), watcher), 0u);
  });
  part.WaitDue();
  EXPECT_TRUE(part.onLoopThread);
  loop.Stop();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "stopping", "watch stopping", "stopped"}));
  close(pair[0]);
  close(pair[1]);
}

// A wake from another thread reaches the loop wherever it finds it: asleep,
// about to sleep, or in a round (a loop that runs its round anyway is not
// written to). Each step waits for the loop to take the one before, and is
// asked from within the round that took it, so steps land in every phase;
// a lost wake leaves the loop asleep for good (nothing else would end its
// wait) and the step unanswered.
TEST(EventLoopTest, AWakeFromAnotherThreadIsNeverLost) {
  struct Steps : EventLoop::Part {
    std::mutex mutex;
    std::condition_variable taken;
    std::atomic<int> asked{0};
    int seen = 0;
    void Take(int step) {
      std::lock_guard<std::mutex> lock(mutex);
      seen = std::max(seen, step);
      taken.notify_all();
    }
    // A part's own queue: read once a round, reached by a bare Wake.
    void OnRound(bool) override { Take(asked.load()); }
    bool WaitTaken(int step) {
      std::unique_lock<std::mutex> lock(mutex);
      return taken.wait_for(lock, std::chrono::seconds(30), [&] { return seen >= step; });
    }
  } steps;
  EventLoop loop;
  loop.AddPart(steps);
  ASSERT_TRUE(loop.Start());
  constexpr int kSteps = 20000;
  for (int step = 1; step <= kSteps; ++step) {
    if (step % 2 == 0) {
      ASSERT_TRUE(loop.Post([&steps, step] { steps.Take(step); }));
    } else {
      steps.asked.store(step);
      loop.Wake();
    }
    ASSERT_TRUE(steps.WaitTaken(step)) << "step " << step << " was never taken";
  }
  loop.Stop();
}

TEST(EventLoopTest, AQuitFromTheLoopEndsTheRunAndCancelledTimersNeverRun) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  bool cancelledRan = false;
  OnLoop(loop, [&] {
    const EventLoop::TimerId id = loop.RunAt(Clock::now(), [&] { cancelledRan = true; });
    loop.CancelTimer(id);
    loop.RunAt(Clock::now(), [&] { loop.Quit(); });
  });
  // Stop only joins: the run ended by itself.
  loop.Stop();
  EXPECT_FALSE(loop.Running());
  EXPECT_FALSE(cancelledRan);
  EXPECT_FALSE(loop.Post([] {}));
}

// A loop told that an answer is due polls before it sleeps; the poll is
// long here (an hour), so each step below would hang should the poll miss
// what ends it: a watched answer, a task posted from another thread, a
// timer (the poll never runs past the wait it stands for) or the stop.
TEST(EventLoopTest, APollForADueAnswerEndsAtAnythingTheWaitWouldEndAt) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EventLoop loop;
  loop.SetAnswerPoll(std::chrono::hours(1));
  ASSERT_TRUE(loop.Start());
  RecordingWatcher watcher(loop);
  OnLoop(loop, [&] {
    watcher.id = loop.Watch(pair[0], Clock::time_point::max(), watcher);
    loop.AnswerDue();
  });
  ASSERT_NE(watcher.id, 0u);
  ASSERT_EQ(write(pair[1], "a", 1), 1);
  EXPECT_EQ(watcher.First(), Why::kReady);

  OnLoop(loop, [&] { loop.AnswerDue(); });
  bool posted = false;
  OnLoop(loop, [&] { posted = loop.IsCurrent(); });
  EXPECT_TRUE(posted);

  std::promise<void> timerRan;
  OnLoop(loop, [&] {
    loop.RunAt(Clock::now() + std::chrono::milliseconds(20), [&] { timerRan.set_value(); });
    loop.AnswerDue();
  });
  timerRan.get_future().get();

  OnLoop(loop, [&] { loop.AnswerDue(); });
  loop.Stop();
  EXPECT_FALSE(loop.Running());
  close(pair[0]);
  close(pair[1]);
}

// Tells what the rounds report, and whether each came on the loop's own
// thread; counts the rounds that run its handler at once.
class RawRecorder : public EventLoop::IoHandler {
 public:
  explicit RawRecorder(EventLoop& loop) : m_loop(loop) {}
  void OnIo(std::uint64_t tag, std::uint32_t) override {
    const int inside = ++m_inside;
    maxInside = std::max(maxInside.load(), inside);
    onLoop = onLoop && m_loop.IsCurrent() && ThreadReactor::Current() == &m_loop && LoopThreadScope::OnLoopThread();
    std::this_thread::yield();
    --m_inside;
    std::lock_guard guard(lock);
    tags.push_back(tag);
  }

  std::mutex lock;
  std::vector<std::uint64_t> tags;
  std::atomic<bool> onLoop{true};
  std::atomic<int> maxInside{0};

 private:
  EventLoop& m_loop;
  std::atomic<int> m_inside{0};
};

// A loop without a thread of its own runs as its callers' rounds: the first
// round begins the run, each round reports, runs the posted tasks and
// timers on the calling thread (the loop's own while it lasts), and the
// owner's Stop ends the run as it ends a thread's, parts and watches told
// in the same order.
TEST(EventLoopTest, CallersRoundsRunTheLoopAndEndAsAThreadsRunDoes) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::vector<std::string> log;
  CountingPart part(log);
  LoggingWatcher watcher(log);
  EventLoop loop;
  RawRecorder raw(loop);
  loop.AddPart(part);
  loop.SetRawHandler(raw);
  ASSERT_TRUE(loop.Open());
  ASSERT_TRUE(loop.AddRawIo(pair[0], EPOLLIN | EPOLLET, 7));
  // Not running yet: nothing is taken.
  EXPECT_FALSE(loop.Post([] {}));
  EXPECT_FALSE(loop.Running());

  ASSERT_EQ(write(pair[1], "x", 1), 1);
  ASSERT_TRUE(loop.RunRound());
  EXPECT_TRUE(loop.Running());
  EXPECT_TRUE(part.onLoopThread);
  EXPECT_EQ(raw.tags, std::vector<std::uint64_t>{7});
  EXPECT_TRUE(raw.onLoop);
  // Only while the round runs is this thread the loop's.
  EXPECT_FALSE(loop.IsCurrent());
  EXPECT_EQ(ThreadReactor::Current(), nullptr);
  EXPECT_FALSE(LoopThreadScope::OnLoopThread());

  // A task posted from another thread ends the next round's wait; it runs
  // on the caller's thread, which may watch from it.
  std::thread poster([&] {
    EXPECT_TRUE(loop.Post([&] {
      EXPECT_NE(loop.Watch(pair[1], Clock::now() + std::chrono::hours(1), watcher), 0u);
    }));
  });
  poster.join();
  ASSERT_TRUE(loop.RunRound());
  EXPECT_EQ(loop.WatchCount(), 1u);
  // A round with nothing to report sleeps until its own end, sooner than
  // the watch's deadline, or a timer's.
  ASSERT_TRUE(loop.RunRound(Clock::now() + std::chrono::milliseconds(5)));
  bool timerRan = false;
  std::thread timer([&] { loop.RunAt(Clock::now(), [&] { timerRan = loop.IsCurrent(); }); });
  timer.join();
  while (!timerRan) ASSERT_TRUE(loop.RunRound());

  loop.Stop();
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(log, (std::vector<std::string>{"start", "stopping", "watch stopping", "stopped"}));
  EXPECT_FALSE(loop.Post([] {}));
  close(pair[0]);
  close(pair[1]);
}

// Who may run a round, and when a run of rounds ends: never two rounds at
// once (a second caller waits), never beside the loop's own thread, a Quit
// ends the run until the owner's Stop, and Stop wakes a round asleep with
// nothing due and waits for it.
TEST(EventLoopTest, OneRoundRunsAtATimeAndQuitOrStopEndsTheCallersRun) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EventLoop loop;
  RawRecorder raw(loop);
  loop.SetRawHandler(raw);
  ASSERT_TRUE(loop.Open());
  // Level-triggered and never read: every round reports it.
  ASSERT_TRUE(loop.AddRawIo(pair[0], EPOLLIN, 1));
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  constexpr int kRounds = 2000;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) ASSERT_TRUE(loop.RunRound());
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(raw.maxInside.load(), 1);
  EXPECT_EQ(raw.tags.size(), static_cast<std::size_t>(3 * kRounds));
  // The loop runs for its callers: it starts no thread of its own.
  EXPECT_FALSE(loop.Start());

  loop.Quit();
  EXPECT_FALSE(loop.RunRound());
  EXPECT_FALSE(loop.Running());
  EXPECT_FALSE(loop.RunRound());
  loop.Stop();
  ASSERT_TRUE(loop.Open());

  // A new run (its set is new, the old registration gone): its rounds sleep
  // with nothing due until Stop wakes the one under way and ends the run.
  EXPECT_FALSE(loop.Post([] {}));
  std::atomic<bool> ended{false};
  std::thread sleeper([&] {
    while (loop.RunRound()) {
    }
    ended = true;
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return loop.Running(); })) << "the callers' run never began";
  loop.Stop();
  sleeper.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(loop.Running());
  // Stopped, the loop runs no round until it is opened again.
  EXPECT_FALSE(loop.RunRound());

  // Beside the loop's own thread, no caller runs a round.
  ASSERT_TRUE(loop.Start());
  EXPECT_FALSE(loop.RunRound());
  loop.Stop();
  close(pair[0]);
  close(pair[1]);
}

// A burst of held chunks used to leave one deadline per chunk behind, and
// each made the loops poll without sleeping in the last millisecond before
// it came due.
TEST(EventLoopTest, WaitsRoundUpToWholeMilliseconds) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    std::chrono::steady_clock::duration remaining;
    int wait_ms;
  };
  const Case cases[] = {
      {microseconds(-5), 0}, {microseconds(0), 0},    {microseconds(1), 1},     {microseconds(300), 1},
      {milliseconds(1), 1},  {microseconds(1001), 2}, {microseconds(2500), 3}, {milliseconds(1000), 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitMillisecondsFor(c.remaining), c.wait_ms) << std::chrono::nanoseconds(c.remaining).count() << " ns";
  }
}

}  // namespace
}  // namespace platform
