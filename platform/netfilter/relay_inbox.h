// A loop's queue of work from other threads, with the one question a poster
// has: must it wake the loop, or is a wake-up for it on its way already?
//
// A poster that finds a wake-up pending writes none, so a burst of posts
// (or a batch of several tasks put at once) costs the loop one wake-up. The
// loop clears the mark before it takes the queue: a task put after the
// clear asks for a wake-up of its own, and one put before it is taken with
// the queue, so none is ever left queued with no wake-up to come.
//
//   poster:  if (inbox.Put(std::move(task))) wake the loop (EventLoop::Wake,
//            which writes its eventfd only when the loop sleeps);
//   loop:    inbox.TakeAll(batch); run batch (the eventfd reports each write
//            once, edge-triggered, and is never read)
//
// The loop takes once a round, mostly finding nothing: a mark of its own
// says whether anything is queued, so such a take locks nothing.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::netfilter {

template <typename Task>
class RelayInbox {
 public:
  // Queues `task`; true when the caller must wake the loop.
  bool Put(Task task) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tasks.push_back(std::move(task));
      m_queued.store(true);
    }
    return !m_wakePending.exchange(true);
  }
  // Queues every task of `tasks` in order and empties it; true when the
  // caller must wake the loop (once for them all).
  bool PutAll(std::vector<Task>& tasks) {
    if (tasks.empty()) return false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_tasks.empty()) {
        m_tasks.swap(tasks);
      } else {
        for (Task& task : tasks) m_tasks.push_back(std::move(task));
      }
      m_queued.store(true);
    }
    tasks.clear();
    return !m_wakePending.exchange(true);
  }
  // Queues `task` from the loop's own thread, which needs no wake-up: the
  // loop takes it before it waits again.
  void PutOwn(Task task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(std::move(task));
    m_queued.store(true);
  }
  // Something is queued (the loop's only; a post racing it wakes the loop).
  bool HasTasks() const { return m_queued.load(); }
  // Frees the queue's storage when nothing is queued: a burst's queue would
  // otherwise keep its largest size for good.
  void ReleaseSpare() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_tasks.empty()) std::vector<Task>().swap(m_tasks);
  }
  // The loop's only: swaps everything queued into `batch` (which it passes
  // in empty), after clearing the wake-up mark.
  void TakeAll(std::vector<Task>& batch) {
    m_wakePending.store(false);
    // A post that this misses comes after the clear above, so it wakes.
    if (!m_queued.load()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued.store(false);
    if (!m_tasks.empty()) batch.swap(m_tasks);
  }

 private:
  std::mutex m_mutex;
  std::vector<Task> m_tasks;
  std::atomic<bool> m_wakePending{false};
  std::atomic<bool> m_queued{false};  // m_tasks holds something (set under m_mutex)
};

}  // namespace platform::netfilter
