#include "platform/thread/task_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace platform {

namespace {

TaskPoolOptions Sane(TaskPoolOptions options) {
  options.maxThreads = std::max<std::size_t>(options.maxThreads, 1);
  options.maxPerKey = std::max<std::size_t>(options.maxPerKey, 1);
  if (!options.startThread) {
    options.startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
  return options;
}

}  // namespace

TaskPool::TaskPool(TaskPoolOptions options) : m_options(Sane(std::move(options))) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(m_mutex);
  m_stopping = true;
  m_ready.notify_all();
  m_left.wait(lock, [this] { return m_threads.empty(); });
  std::thread last = std::move(m_lastLeft);
  lock.unlock();
  // The last thread to leave joined the one before it, and so on.
  if (last.joinable()) last.join();
}

bool TaskPool::Post(Key key, std::function<void()> task) {
  std::unique_lock lock(m_mutex);
  Queue& queue = m_queues[key];
  if (queue.tasks.empty()) m_turn.push_back(key);
  queue.tasks.push_back(std::move(task));
  // At its bound: one of the key's own tasks, when it returns, starts it.
  if (queue.running >= m_options.maxPerKey) return true;
  m_ready.notify_one();
  if (m_idle >= RunnableLocked()) return true;
  // Every thread is busy. A key with nothing running gets a thread even
  // past the bound: the busy threads may all be waiting for other users'
  // answers.
  if (m_threads.size() >= m_options.maxThreads && queue.running != 0) return true;
  try {
    std::thread thread = m_options.startThread([this] { Run(); });
    const auto id = thread.get_id();
    m_threads.emplace(id, std::move(thread));
    // Counted idle from its start, so that a burst of tasks does not start a
    // thread each before the first has taken one.
    ++m_idle;
  } catch (const std::exception&) {
    if (!m_threads.empty()) return true;  // one of those there are runs it
    // No thread will ever run it; the caller must not wait for it either.
    queue.tasks.pop_back();
    if (queue.tasks.empty()) {
      m_turn.erase(std::find(m_turn.begin(), m_turn.end(), key));
      if (queue.running == 0) m_queues.erase(key);
    }
    return false;
  }
  return true;
}

std::size_t TaskPool::threadCount() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

bool TaskPool::WaitForThreadsAtMost(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_left.wait_for(lock, limit, [&] { return m_threads.size() <= count; });
}

std::size_t TaskPool::RunnableLocked() const {
  std::size_t runnable = 0;
  for (const Key key : m_turn) {
    const Queue& queue = m_queues.at(key);
    if (queue.running < m_options.maxPerKey) {
      runnable += std::min(queue.tasks.size(), m_options.maxPerKey - queue.running);
    }
  }
  return runnable;
}

bool TaskPool::TakeNext(Key* key, std::function<void()>* task) {
  // A key with nothing running first (it may be the only one that can move),
  // else the first in turn below its bound.
  auto pick = m_turn.end();
  for (auto it = m_turn.begin(); it != m_turn.end(); ++it) {
    const Queue& queue = m_queues.at(*it);
    if (queue.running == 0) {
      pick = it;
      break;
    }
    if (pick == m_turn.end() && queue.running < m_options.maxPerKey) pick = it;
  }
  if (pick == m_turn.end()) return false;
  *key = *pick;
  m_turn.erase(pick);
  Queue& queue = m_queues.at(*key);
  *task = std::move(queue.tasks.front());
  queue.tasks.pop_front();
  ++queue.running;
  if (!queue.tasks.empty()) m_turn.push_back(*key);
  return true;
}

void TaskPool::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    Key key = 0;
    std::function<void()> task;
    if (TakeNext(&key, &task)) {
      --m_idle;
      lock.unlock();
      task();
      task = nullptr;  // its captures go outside the lock
      lock.lock();
      ++m_idle;
      Queue& queue = m_queues.at(key);
      if (--queue.running == 0 && queue.tasks.empty()) m_queues.erase(key);
      continue;
    }
    // What is queued but cannot run waits for a running task of its key,
    // whose thread takes it next.
    if (m_stopping) break;
    const bool work = m_ready.wait_for(lock, m_options.idleTimeout,
                                      [this] { return m_stopping || RunnableLocked() > 0; });
    if (!work) break;
  }
  --m_idle;
  std::thread previous = LeaveLocked();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

std::thread TaskPool::LeaveLocked() {
  const auto it = m_threads.find(std::this_thread::get_id());
  std::thread mine = std::move(it->second);
  m_threads.erase(it);
  std::thread previous = std::exchange(m_lastLeft, std::move(mine));
  m_left.notify_all();
  return previous;
}

}  // namespace platform
