#include "core/service/streams/decision_workers.h"

#include <utility>
#include <vector>

namespace core::service {

CDecisionWorkers::~CDecisionWorkers() { Stop(); }

void CDecisionWorkers::Post(const std::wstring& userKey, Task task) {
  {
    std::lock_guard guard(m_lock);
    if (!m_stopping) {
      auto found = m_queues.find(userKey);
      if (found == m_queues.end()) {
        auto made = std::make_unique<Queue>();
        Queue* queue = made.get();
        bool started = true;
        try {
          // It waits for the lock held here before it looks at its queue.
          made->thread = std::thread([this, queue] { Serve(*queue); });
        } catch (...) {
          started = false;
        }
        if (started) found = m_queues.emplace(userKey, std::move(made)).first;
      }
      if (found != m_queues.end() && found->second->tasks.size() < kQueueBound) {
        found->second->tasks.push_back(std::move(task));
        found->second->wake.notify_one();
        return;
      }
    }
  }
  task(false);
}

void CDecisionWorkers::Serve(Queue& queue) {
  std::unique_lock lock(m_lock);
  for (;;) {
    queue.wake.wait(lock, [&] { return m_stopping || !queue.tasks.empty(); });
    if (m_stopping) return;
    Task task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    lock.unlock();
    task(true);
    lock.lock();
  }
}

void CDecisionWorkers::Stop() {
  std::map<std::wstring, std::unique_ptr<Queue>> queues;
  {
    std::lock_guard guard(m_lock);
    m_stopping = true;
    for (auto& [key, queue] : m_queues) queue->wake.notify_all();
  }
  // The threads leave after the task in hand; the map is not changed while
  // stopping, so they find their queue as it was.
  {
    std::unique_lock lock(m_lock);
    queues.swap(m_queues);
  }
  for (auto& [key, queue] : queues) {
    if (queue->thread.joinable()) queue->thread.join();
  }
  for (auto& [key, queue] : queues) {
    for (Task& task : queue->tasks) task(false);
  }
}

}  // namespace core::service
