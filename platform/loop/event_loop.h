// EventLoop: one thread that sleeps in epoll, runs the tasks posted to it
// from any thread, and, as that thread's ThreadReactor, watches descriptors
// (readable or hung up) until their deadlines. A server registers its
// listening sockets and its idle connections here rather than keeping a
// thread waiting on each.
//
// Threads: Post from any thread; Watch and Unwatch on the loop's own thread
// (from a task or a watcher); Start and Stop from the owner, never from the
// loop. Every task and every report runs on the loop's thread, so nothing
// posted may block it long.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/thread_reactor.h"
#include "platform/base/unique_fd.h"

namespace platform {

class EventLoop final : public ThreadReactor {
 public:
  EventLoop() = default;
  // Stop().
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Makes the epoll set and starts the thread; false (with `error` saying
  // why) when either cannot be had.
  bool Start(std::string* error = nullptr);
  // Ends every watch (reported kStopping), drops the tasks not yet run and
  // joins the thread. Later Posts are refused.
  void Stop();

  // Runs `task` on the loop's thread after the tasks posted before it.
  // False, with `task` dropped, once the loop stops (or before it started).
  bool Post(std::function<void()> task);
  // Runs `task` on the loop's thread once `when` has come; dropped if the
  // loop stops first. On the loop's own thread only.
  void RunAt(Clock::time_point when, std::function<void()> task);
  // True on the loop's own thread.
  bool IsCurrent() const { return std::this_thread::get_id() == m_threadId.load(); }

  // ThreadReactor. One watch per descriptor at a time; a deadline of
  // Clock::time_point::max() never comes.
  WatchId Watch(int fd, Clock::time_point deadline, Watcher& watcher) override;
  void Unwatch(WatchId id) override;

  // For tests: the watches in place (on the loop's thread).
  std::size_t WatchCount() const { return m_watches.size(); }

 private:
  struct WatchEntry {
    int fd = -1;
    Clock::time_point deadline;
    Watcher* watcher = nullptr;
  };

  void Run();
  void RunTasks();
  void ReportDeadlines();
  void EndAllWatches();
  int WaitMilliseconds();

  UniqueFd m_epoll;
  UniqueFd m_wake;
  std::thread m_thread;
  std::atomic<std::thread::id> m_threadId{};

  std::mutex m_lock;  // the three below
  std::vector<std::function<void()>> m_tasks;
  bool m_accepting = false;
  bool m_stopping = false;

  // The loop thread's own.
  std::unordered_map<WatchId, WatchEntry> m_watches;
  std::multimap<Clock::time_point, WatchId> m_deadlines;
  std::multimap<Clock::time_point, std::function<void()>> m_timers;
  WatchId m_nextId = 1;
};

}  // namespace platform
