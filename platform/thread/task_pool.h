// TaskPool: threads for work that may block (a call into the firewall
// engine while a plug-in decides, a mail relay's conversation while it
// waits for a server), so one slow task must not hold up the others, and
// one key whose tasks are stuck must not hold up another key:
//   - every task belongs to a key (the relay source uses the socket owner's
//     uid); each key has its own queue, run in the order posted, and its own
//     bound on tasks that run at once;
//   - the pool starts another thread whenever a task could run and no thread
//     is idle, up to a bound overall; a key with nothing running still gets
//     a thread beyond that bound, and idle threads serve such keys first, so
//     that the keys whose tasks are stuck cannot take every thread;
//   - a thread that finds nothing to do for the idle time ends.
//
// Tasks of one key start in the order posted, but two of them may run at
// once; whoever needs an order between them keeps it itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

struct TaskPoolOptions {
  // Threads overall (at least one), but for the one thread that a key with
  // nothing running may always have.
  std::size_t maxThreads = 64;
  // Tasks of one key that run at once (at least one).
  std::size_t maxPerKey = 16;
  // How long a thread waits for work before it ends.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(10);
  // Starts a thread that runs `body`; throws std::system_error when no
  // thread can be had. Empty: std::thread. Tests use it to refuse threads.
  std::function<std::thread(std::function<void()> body)> startThread;
};

class TaskPool {
 public:
  using Key = std::uint32_t;

  // No thread until the first task.
  explicit TaskPool(TaskPoolOptions options);
  // Runs every task posted (including those that tasks post meanwhile), then
  // ends the threads. Not from a task.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task` behind the earlier tasks of `key`; it runs on one of the
  // pool's threads, never on the caller's. False, with `task` dropped, when
  // the pool has no thread and cannot start one. A task must not throw.
  bool Post(Key key, std::function<void()> task);

  std::size_t threadCount() const;
  // Waits until at most `count` threads are left; false when `limit` ends
  // first.
  bool WaitForThreadsAtMost(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Queue {
    std::deque<std::function<void()>> tasks;
    std::size_t running = 0;
  };

  void Run();
  // The next task to run and its key, under the lock; false when none may
  // run now.
  bool TakeNext(Key* key, std::function<void()>* task);
  std::size_t RunnableLocked() const;
  // The calling thread leaves the pool (under the lock); hands back the
  // thread that left before it, for the caller to join once unlocked.
  std::thread LeaveLocked();

  const TaskPoolOptions m_options;
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  mutable std::condition_variable m_left;
  std::unordered_map<Key, Queue> m_queues;
  // Keys with queued tasks, in turn.
  std::deque<Key> m_turn;
  std::unordered_map<std::thread::id, std::thread> m_threads;
  // Each leaving thread joins the one that left before it; the destructor
  // joins the last.
  std::thread m_lastLeft;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

}  // namespace platform
