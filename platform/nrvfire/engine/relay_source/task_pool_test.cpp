#include "platform/nrvfire/engine/relay_source/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::nrvfire {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Tasks that block until released, and a count of those that began.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(TaskPool, ABlockedTaskDoesNotHoldUpTheOthers) {
  Gate gate;
  Gate second;
  TaskPool pool(4);
  pool.Post([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitEntered(1));
  pool.Post([&] { second.Pass(); });
  EXPECT_TRUE(second.WaitEntered(1));
  EXPECT_EQ(pool.threadCount(), 2u);
  gate.Open();
  second.Open();
}

TEST(TaskPool, StartsNoMoreThreadsThanItsBoundAndRunsTheRestInTurn) {
  Gate gate;
  std::atomic<int> done{0};
  {
    TaskPool pool(2);
    for (int i = 0; i < 3; ++i) {
      pool.Post([&] {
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
    TaskPool pool(3);
    for (int i = 0; i < 50; ++i) {
      pool.Post([&pool, &done] {
        pool.Post([&done] { ++done; });
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
}  // namespace platform::nrvfire
