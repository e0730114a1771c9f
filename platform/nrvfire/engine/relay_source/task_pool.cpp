#include "platform/nrvfire/engine/relay_source/task_pool.h"

#include <system_error>

namespace platform::nrvfire {

TaskPool::TaskPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Threads are only added under the lock while tasks are queued, and the
  // last thread to leave has found the queue empty; joining in turn sees
  // every thread ever started.
  for (std::size_t i = 0;; ++i) {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (i >= threads_.size()) break;
      thread = std::move(threads_[i]);
    }
    if (thread.joinable()) thread.join();
  }
}

void TaskPool::Post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_.size() >= maxThreads_) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the task waits for one of those there are. With
    // none at all it would never run, so run it here.
    if (threads_.empty()) {
      auto orphan = std::move(tasks_.back());
      tasks_.pop_back();
      lock.unlock();
      orphan();
    }
  }
}

std::size_t TaskPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      ready_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace platform::nrvfire
