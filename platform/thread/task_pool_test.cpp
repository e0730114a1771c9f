#include "platform/thread/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Tasks that block until released, and a count of those that began.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(m_mutex);
    ++m_entered;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kWait, [&] { return m_entered >= n; });
  }
  int entered() {
    std::lock_guard lock(m_mutex);
    return m_entered;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_entered = 0;
  bool m_open = false;
};

TaskPoolOptions Bounds(std::size_t maxThreads, std::size_t maxPerKey) {
  TaskPoolOptions options;
  options.maxThreads = maxThreads;
  options.maxPerKey = maxPerKey;
  return options;
}

TEST(TaskPool, ABlockedTaskDoesNotHoldUpTheOthers) {
  Gate gate;
  Gate second;
  TaskPool pool(Bounds(4, 4));
  ASSERT_TRUE(pool.Post(1, [&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(pool.Post(1, [&] { second.Pass(); }));
  EXPECT_TRUE(second.WaitEntered(1));
  EXPECT_EQ(pool.threadCount(), 2u);
  gate.Open();
  second.Open();
}

TEST(TaskPool, StartsNoMoreThreadsThanItsBoundAndRunsTheRestInTurn) {
  Gate gate;
  std::atomic<int> done{0};
  {
    TaskPool pool(Bounds(2, 2));
    for (int i = 0; i < 3; ++i) {
      pool.Post(1, [&] {
        gate.Pass();
        ++done;
      });
    }
    ASSERT_TRUE(gate.WaitEntered(2));
    EXPECT_EQ(pool.threadCount(), 2u);
    EXPECT_EQ(gate.entered(), 2);
    gate.Open();
  }
  EXPECT_EQ(done.load(), 3);
}

TEST(TaskPool, EndsOnlyAfterEveryTaskIncludingThoseTasksPosted) {
  std::atomic<int> done{0};
  {
    TaskPool pool(Bounds(3, 2));
    for (int i = 0; i < 50; ++i) {
      pool.Post(i % 3, [&pool, &done, i] {
        pool.Post(i % 2, [&done] { ++done; });
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 100);
}

// The tasks of one key may be stuck for good (that user's client never
// answers); another key's task still runs, whether the stuck key is held at
// its own bound or has taken every thread the pool may have.
TEST(TaskPool, AKeyWhoseTasksNeverReturnDoesNotHoldUpAnotherKey) {
  struct Case {
    const char* name;
    std::size_t maxThreads;
    std::size_t maxPerKey;
  };
  for (const Case& c : {Case{"held at its own bound", 4, 2}, Case{"every thread taken", 2, 2}}) {
    SCOPED_TRACE(c.name);
    Gate stuck;
    Gate other;
    TaskPool pool(Bounds(c.maxThreads, c.maxPerKey));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Post(1, [&] { stuck.Pass(); }));
    ASSERT_TRUE(stuck.WaitEntered(static_cast<int>(c.maxPerKey)));
    ASSERT_TRUE(pool.Post(2, [&] { other.Pass(); }));
    EXPECT_TRUE(other.WaitEntered(1));
    EXPECT_EQ(stuck.entered(), static_cast<int>(c.maxPerKey));
    other.Open();
    stuck.Open();
  }
}

TEST(TaskPool, TasksOfAKeyBoundToOneRunOneAfterAnotherInOrder) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    TaskPool pool(Bounds(8, 1));
    for (int i = 0; i < 20; ++i) {
      pool.Post(7, [&, i] {
        if (++running > 1) overlapped = true;
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
        }
        --running;
      });
    }
  }
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

// A task never runs on the caller's thread: the caller may hold a lock the
// task takes.
TEST(TaskPool, WithoutAnyThreadAPostIsRefusedAndItsTaskNeverRuns) {
  TaskPoolOptions options = Bounds(4, 4);
  options.startThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  std::atomic<bool> ran{false};
  {
    TaskPool pool(options);
    EXPECT_FALSE(pool.Post(1, [&] { ran = true; }));
    EXPECT_EQ(pool.threadCount(), 0u);
  }
  EXPECT_FALSE(ran.load());
}

TEST(TaskPool, WhenNoFurtherThreadCanBeMadeTheTaskWaitsForOneThereIs) {
  std::atomic<int> started{0};
  TaskPoolOptions options = Bounds(4, 4);
  options.startThread = [&](std::function<void()> body) -> std::thread {
    if (started++ > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  Gate first;
  Gate second;
  TaskPool pool(options);
  ASSERT_TRUE(pool.Post(1, [&] { first.Pass(); }));
  ASSERT_TRUE(first.WaitEntered(1));
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  ASSERT_TRUE(pool.Post(2, [&] {
    onCaller = std::this_thread::get_id() == caller;
    second.Pass();
  }));
  EXPECT_EQ(second.entered(), 0);
  first.Open();
  EXPECT_TRUE(second.WaitEntered(1));
  EXPECT_FALSE(onCaller.load());
  second.Open();
}

TEST(TaskPool, IdleThreadsEndAndNewOnesComeForTheNextBurst) {
  TaskPoolOptions options = Bounds(8, 8);
  options.idleTimeout = std::chrono::milliseconds(20);
  TaskPool pool(options);
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    Gate gate;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Post(i, [&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitEntered(4));
    EXPECT_EQ(pool.threadCount(), 4u);
    gate.Open();
    EXPECT_TRUE(pool.WaitForThreadsAtMost(0, kWait));
  }
}

}  // namespace
}  // namespace platform
