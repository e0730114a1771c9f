// The per-user decision workers: each user's tasks run in order on a thread
// of their own, a user held up holds up nobody else, a full queue refuses at
// once, and Stop calls every task that never ran.
#include "core/service/streams/decision_workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace core::service {
namespace {

// A latch the test opens.
class Gate {
 public:
  void Open() {
    std::lock_guard guard(m_lock);
    m_open = true;
    m_changed.notify_all();
  }
  void Wait() {
    std::unique_lock guard(m_lock);
    m_changed.wait(guard, [&] { return m_open; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = false;
};

TEST(DecisionWorkers, EachUsersTasksRunInOrderOffTheCallersThreadAndApartFromOthers) {
  CDecisionWorkers workers;
  Gate gate;
  std::promise<void> started;
  std::mutex lock;
  std::vector<int> order;
  const std::thread::id caller = std::this_thread::get_id();
  // The first user's first task is held; the second user goes on meanwhile.
  workers.Post(L"u1", [&](bool run) {
    EXPECT_TRUE(run);
    EXPECT_NE(std::this_thread::get_id(), caller);
    started.set_value();
    gate.Wait();
    std::lock_guard guard(lock);
    order.push_back(1);
  });
  for (int i = 2; i <= 4; ++i) {
    workers.Post(L"u1", [&, i](bool run) {
      EXPECT_TRUE(run);
      std::lock_guard guard(lock);
      order.push_back(i);
    });
  }
  started.get_future().wait();
  std::promise<void> other;
  workers.Post(L"u2", [&](bool run) {
    EXPECT_TRUE(run);
    other.set_value();
  });
  other.get_future().wait();  // would hang if u2 waited behind u1
  gate.Open();
  std::promise<void> last;
  workers.Post(L"u1", [&](bool) { last.set_value(); });
  last.get_future().wait();
  std::lock_guard guard(lock);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(DecisionWorkers, FullQueueRefusesAtOnceAndStopCallsWhatNeverRan) {
  CDecisionWorkers workers;
  Gate gate;
  std::promise<void> started;
  workers.Post(L"u", [&](bool run) {
    EXPECT_TRUE(run);
    started.set_value();
    gate.Wait();
  });
  started.get_future().wait();
  int refusedNotRun = 0;
  int ran = 0;
  for (std::size_t i = 0; i < CDecisionWorkers::kQueueBound; ++i) {
    workers.Post(L"u", [&](bool run) { run ? ++ran : ++refusedNotRun; });
  }
  EXPECT_EQ(refusedNotRun, 0);
  bool refused = false;
  const std::thread::id caller = std::this_thread::get_id();
  workers.Post(L"u", [&](bool run) {
    refused = !run;
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
  EXPECT_TRUE(refused);
  std::thread opener([&] {
    // The held task ends once Stop has begun; Stop waits for it.
    gate.Open();
  });
  workers.Stop();
  opener.join();
  EXPECT_EQ(ran + refusedNotRun, static_cast<int>(CDecisionWorkers::kQueueBound));
  bool late = true;
  workers.Post(L"u", [&](bool run) { late = run; });
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace core::service
