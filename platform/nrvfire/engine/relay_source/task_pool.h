// The threads on which the relay source makes its calls into the engine.
// Those calls block for as long as a plug-in decides (a person may be asked),
// so one slow connection must not hold up the others: the pool starts
// another thread whenever every thread it has is busy, up to a bound, and
// beyond that bound tasks wait their turn in order.
//
// Tasks run in the order posted, but two tasks may run at once; whoever needs
// an order between tasks keeps it itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::nrvfire {

class TaskPool {
 public:
  // At most `maxThreads` threads (at least one); none until the first task.
  explicit TaskPool(std::size_t maxThreads);
  // Runs every task posted (including those that tasks post meanwhile), then
  // ends the threads. Not from a task.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; it runs on one of the pool's threads. A task must not
  // throw.
  void Post(std::function<void()> task);

  std::size_t threadCount() const;

 private:
  void Run();

  const std::size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::nrvfire
