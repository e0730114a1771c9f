// HandReactor: a ThreadReactor that the test's own thread runs by hand, one
// turn at a time, published for that thread while it lives. For tests of
// code that waits for its descriptors on its caller's loop.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <vector>

#include "platform/base/thread_reactor.h"
#include "platform/base/unique_fd.h"

namespace platform::pipe::testing {

class HandReactor final : public ThreadReactor {
 public:
  using Why = Watcher::Why;

  HandReactor() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) { SetCurrent(this); }
  ~HandReactor() {
    SetCurrent(nullptr);
    m_epoll.Reset();
  }

  WatchId Watch(int fd, Clock::time_point deadline, Watcher& watcher) override {
    if (m_stopped) return 0;
    const WatchId id = m_next++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    m_watches[id] = {fd, deadline, &watcher};
    return id;
  }
  void Unwatch(WatchId id, AfterRemoval = AfterRemoval::kStaysOpen) override {
    const auto it = m_watches.find(id);
    if (it == m_watches.end()) return;
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    m_watches.erase(it);
  }

  // Runs turns until `done` holds; false when 30 s pass first.
  template <typename Pred>
  bool RunUntil(Pred done) {
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (Clock::now() >= giveUp) return false;
      Turn(std::chrono::milliseconds(20));
    }
    return true;
  }
  void StopAll() {
    m_stopped = true;
    while (!m_watches.empty()) End(m_watches.begin()->first, Why::kStopping);
  }
  std::size_t Watching() const { return m_watches.size(); }

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
    Watcher* watcher;
  };
  void Turn(std::chrono::milliseconds wait) {
    epoll_event events[16];
    const int n = ::epoll_wait(m_epoll.Get(), events, 16, static_cast<int>(wait.count()));
    for (int i = 0; i < n; ++i) {
      const auto it = m_watches.find(events[i].data.u64);
      if (it != m_watches.end()) it->second.watcher->OnWatch(Why::kReady);
    }
    const auto now = Clock::now();
    std::vector<WatchId> due;
    for (const auto& [id, entry] : m_watches) {
      if (entry.deadline <= now) due.push_back(id);
    }
    for (const WatchId id : due) End(id, Why::kDeadline);
  }
  void End(WatchId id, Why why) {
    Watcher* watcher = m_watches.at(id).watcher;
    Unwatch(id);
    watcher->OnWatch(why);
  }

  UniqueFd m_epoll;
  bool m_stopped = false;
  WatchId m_next = 1;
  std::map<WatchId, Entry> m_watches;
};

}  // namespace platform::pipe::testing
