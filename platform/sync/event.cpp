#include "platform/sync/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/sync/thread_input.h"

namespace platform {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 1 && (p.revents & POLLIN) != 0;
}

// Reads the counter to zero; true when it was nonzero.
bool Drain(int fd) {
  std::uint64_t value = 0;
  ssize_t n;
  do {
    n = read(fd, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof value);
}

void Raise(int fd) {
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

thread_local int t_inputFd = -1;

}  // namespace

void SetCurrentThreadInputFd(int fd) { t_inputFd = fd; }
int CurrentThreadInputFd() { return t_inputFd; }

Event::Event(Kind kind, bool initiallySet)
    : m_kind(kind), m_fd(eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Event::~Event() {
  // A waiter may destroy the event as soon as it wakes, while the thread that
  // woke it is still inside Set or Reset; those hold the lock to the end.
  // The descriptors close after that.
  { std::lock_guard lock(m_mutex); }
}

bool Event::IsValid() const { return m_fd.Get() >= 0; }

void Event::Set() {
  if (m_fd.Get() < 0) return;
  std::lock_guard lock(m_mutex);
  if (m_clearedFd.Get() >= 0) Drain(m_clearedFd.Get());
  // Writing only when clear keeps the counter at one, however often it is set.
  if (!Readable(m_fd.Get())) Raise(m_fd.Get());
}

void Event::Reset() {
  if (m_fd.Get() < 0) return;
  std::lock_guard lock(m_mutex);
  Drain(m_fd.Get());
  if (m_clearedFd.Get() >= 0 && !Readable(m_clearedFd.Get())) Raise(m_clearedFd.Get());
}

bool Event::TrySet() {
  if (m_fd.Get() < 0) return false;
  std::lock_guard lock(m_mutex);
  if (Readable(m_fd.Get())) return false;
  if (m_clearedFd.Get() >= 0) Drain(m_clearedFd.Get());
  Raise(m_fd.Get());
  return true;
}

bool Event::TryConsume() {
  std::lock_guard lock(m_mutex);
  if (!Drain(m_fd.Get())) return false;
  if (m_clearedFd.Get() >= 0 && !Readable(m_clearedFd.Get())) Raise(m_clearedFd.Get());
  return true;
}

bool Event::IsSet() const {
  if (m_fd.Get() < 0 || !Readable(m_fd.Get())) return false;
  Acquire();
  return true;
}

void Event::Acquire() const { std::lock_guard lock(m_mutex); }

int Event::PollFd() const { return m_fd.Get(); }

int Event::ClearedPollFd() {
  if (m_fd.Get() < 0) return -1;
  std::lock_guard lock(m_mutex);
  if (m_clearedFd.Get() < 0) {
    m_clearedFd.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (m_clearedFd.Get() >= 0 && !Readable(m_fd.Get())) Raise(m_clearedFd.Get());
  }
  return m_clearedFd.Get();
}

DWORD Event::Wait(DWORD ms) {
  const WaitCondition c{this, WaitFor::Set};
  return WaitForConditions({&c, 1}, ms, false);
}

DWORD Event::WaitUntilClear(DWORD ms) {
  const WaitCondition c{this, WaitFor::Cleared};
  return WaitForConditions({&c, 1}, ms, false);
}

DWORD WaitForConditions(std::span<const WaitCondition> conditions, DWORD timeoutMs, bool orInput) {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  fds.reserve(conditions.size() + 1);
  for (const WaitCondition& c : conditions) {
    if (c.event == nullptr || !c.event->IsValid()) return WAIT_FAILED;
    const int fd = c.what == WaitFor::Set ? c.event->PollFd() : c.event->ClearedPollFd();
    if (fd < 0) return WAIT_FAILED;
    fds.push_back({fd, POLLIN, 0});
  }
  const int inputFd = orInput ? CurrentThreadInputFd() : -1;
  if (inputFd >= 0) fds.push_back({inputFd, POLLIN, 0});

  const bool forever = timeoutMs == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (!forever) {
      const auto left = deadline - Clock::now();
      // Rounded up, so that the wait never ends before its time.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait = ms <= 0 ? 0 : static_cast<int>(ms > INT_MAX ? INT_MAX : ms);
    }
    const int r = poll(fds.data(), fds.size(), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED;
    }
    if (r > 0) {
      for (std::size_t i = 0; i < conditions.size(); ++i) {
        const short re = fds[i].revents;
        if ((re & (POLLERR | POLLNVAL)) != 0) return WAIT_FAILED;
        if ((re & POLLIN) == 0) continue;
        const WaitCondition& c = conditions[i];
        // Another waiter may take an auto-reset event first; then keep waiting.
        if (c.what == WaitFor::Set && c.event->kind() == Event::Kind::Auto) {
          if (!c.event->TryConsume()) continue;
        } else {
          c.event->Acquire();
        }
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
      if (inputFd >= 0 && (fds.back().revents & POLLIN) != 0)
        return WAIT_OBJECT_0 + static_cast<DWORD>(conditions.size());
    }
    if (!forever && Clock::now() >= deadline) return WAIT_TIMEOUT;
  }
}

DWORD WaitForAny(std::span<Event* const> events, DWORD timeoutMs) {
  std::vector<WaitCondition> conditions;
  conditions.reserve(events.size());
  for (Event* e : events) conditions.push_back({e, WaitFor::Set});
  return WaitForConditions(conditions, timeoutMs, false);
}

DWORD WaitForAnyOrInput(std::span<Event* const> events, DWORD timeoutMs) {
  std::vector<WaitCondition> conditions;
  conditions.reserve(events.size());
  for (Event* e : events) conditions.push_back({e, WaitFor::Set});
  return WaitForConditions(conditions, timeoutMs, true);
}

}  // namespace platform
