// CDecisionWorkers: where a decision begun on an event loop goes on once it
// reaches a step that has to wait (a question of the login gate, the first
// refresh, packet rules, the protocol monitor, the SSL site check's
// question; DecisionRoad::MoveOffLoop), so that the engine's thread that
// handed the connection or chunk over never waits. A server's certificate
// is not waited for here: its fetch holds no thread (DecisionRoad::Fetch).
//
// Each user has a queue and a thread of its own: a user whose client is
// silent holds up only that user's waited decisions, in the order they
// came. A queue holds at most kQueueBound tasks; a task beyond it is
// refused at once (and fails closed with its caller).
//
// Threads: Post from any thread; Stop from the owner (not from a task).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace core::service {

class CDecisionWorkers {
 public:
  static constexpr std::size_t kQueueBound = 1024;

  // A task is called exactly once: with true on its user's thread, or with
  // false when it is not run (its queue was full, or the workers stopped
  // first), on the thread that refused it.
  using Task = std::function<void(bool run)>;

  CDecisionWorkers() = default;
  ~CDecisionWorkers();  // Stop()
  CDecisionWorkers(const CDecisionWorkers&) = delete;
  CDecisionWorkers& operator=(const CDecisionWorkers&) = delete;

  // Queues `task` for the user `userKey`, making that user's thread on the
  // first task.
  void Post(const std::wstring& userKey, Task task);
  // Lets each thread finish the task in hand, calls every queued task with
  // false, joins the threads. Later tasks are refused.
  void Stop();

 private:
  struct Queue {
    std::deque<Task> tasks;
    std::condition_variable wake;
    std::thread thread;
  };
  void Serve(Queue& queue);

  std::mutex m_lock;  // guards everything below
  bool m_stopping = false;
  std::map<std::wstring, std::unique_ptr<Queue>> m_queues;
};

}  // namespace core::service
