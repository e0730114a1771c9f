#include "platform/loop/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {
namespace {

constexpr int kMaxEvents = 64;
constexpr std::uint64_t kWakeKey = 0;  // no watch has id 0

}  // namespace

EventLoop::~EventLoop() { Stop(); }

bool EventLoop::Start(std::string* error) {
  const auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    m_epoll.Reset();
    m_wake.Reset();
    return false;
  };
  m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!m_epoll) return fail("epoll_create1");
  m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_wake) return fail("eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &event) != 0) return fail("epoll_ctl");
  {
    std::lock_guard guard(m_lock);
    m_accepting = true;
    m_stopping = false;
  }
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    std::lock_guard guard(m_lock);
    m_accepting = false;
    if (error) *error = std::string("thread: ") + e.what();
    return false;
  }
  return true;
}

void EventLoop::Stop() {
  {
    std::lock_guard guard(m_lock);
    m_accepting = false;
    m_stopping = true;
  }
  if (m_wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof(one));
  }
  if (m_thread.joinable()) m_thread.join();
  // A thread made later may be given the same id.
  m_threadId.store(std::thread::id());
  std::lock_guard guard(m_lock);
  m_tasks.clear();
}

bool EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard guard(m_lock);
    if (!m_accepting) return false;
    m_tasks.push_back(std::move(task));
    // The loop itself looks at its queue before it sleeps again.
    if (IsCurrent()) return true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof(one));
  return true;
}

ThreadReactor::WatchId EventLoop::Watch(int fd, Clock::time_point deadline, Watcher& watcher) {
  if (!IsCurrent() || fd < 0) return 0;
  {
    std::lock_guard guard(m_lock);
    if (m_stopping) return 0;
  }
  const WatchId id = m_nextId++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  m_watches.emplace(id, WatchEntry{fd, deadline, &watcher});
  if (deadline != Clock::time_point::max()) m_deadlines.emplace(deadline, id);
  return id;
}

void EventLoop::Unwatch(WatchId id) {
  const auto it = m_watches.find(id);
  if (it == m_watches.end()) return;
  ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  if (it->second.deadline != Clock::time_point::max()) {
    auto [first, last] = m_deadlines.equal_range(it->second.deadline);
    for (; first != last; ++first) {
      if (first->second == id) {
        m_deadlines.erase(first);
        break;
      }
    }
  }
  m_watches.erase(it);
}

void EventLoop::RunAt(Clock::time_point when, std::function<void()> task) {
  if (IsCurrent()) m_timers.emplace(when, std::move(task));
}

int EventLoop::WaitMilliseconds() {
  {
    std::lock_guard guard(m_lock);
    if (!m_tasks.empty()) return 0;
  }
  if (m_deadlines.empty() && m_timers.empty()) return -1;
  Clock::time_point next = Clock::time_point::max();
  if (!m_deadlines.empty()) next = m_deadlines.begin()->first;
  if (!m_timers.empty() && m_timers.begin()->first < next) next = m_timers.begin()->first;
  const auto remaining = next - Clock::now();
  if (remaining <= Clock::duration::zero()) return 0;
  // Rounded up: a deadline less than a millisecond away is slept for, not
  // polled for.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void EventLoop::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard guard(m_lock);
    tasks.swap(m_tasks);
  }
  for (auto& task : tasks) task();
}

void EventLoop::ReportDeadlines() {
  const Clock::time_point now = Clock::now();
  while (!m_timers.empty() && m_timers.begin()->first <= now) {
    std::function<void()> task = std::move(m_timers.begin()->second);
    m_timers.erase(m_timers.begin());
    task();
  }
  while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
    const WatchId id = m_deadlines.begin()->second;
    Watcher* watcher = m_watches.at(id).watcher;
    Unwatch(id);
    watcher->OnWatch(Watcher::Why::kDeadline);
  }
}

void EventLoop::EndAllWatches() {
  while (!m_watches.empty()) {
    const WatchId id = m_watches.begin()->first;
    Watcher* watcher = m_watches.begin()->second.watcher;
    Unwatch(id);
    watcher->OnWatch(Watcher::Why::kStopping);
  }
}

void EventLoop::Run() {
  m_threadId.store(std::this_thread::get_id());
  SetCurrent(this);
  epoll_event events[kMaxEvents];
  for (;;) {
    {
      std::lock_guard guard(m_lock);
      if (m_stopping) break;
    }
    const int count = ::epoll_wait(m_epoll.Get(), events, kMaxEvents, WaitMilliseconds());
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_wake.Get(), &drained, sizeof(drained));
        continue;
      }
      // An earlier report of this round may have ended the watch.
      const auto it = m_watches.find(key);
      if (it != m_watches.end()) it->second.watcher->OnWatch(Watcher::Why::kReady);
    }
    // Also what the loop posted to itself, which wrote no wake-up.
    RunTasks();
    ReportDeadlines();
  }
  {
    std::lock_guard guard(m_lock);
    m_accepting = false;
    m_stopping = true;
  }
  EndAllWatches();
  m_timers.clear();
  // What the watchers posted as they ended runs no more; it is dropped with
  // the loop.
  SetCurrent(nullptr);
}

}  // namespace platform
