#include "platform/pipe/pipe_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/sync/event.h"

namespace platform::pipe::detail {

Deadline::Deadline(DWORD timeoutMs)
    : m_infinite(timeoutMs == INFINITE),
      m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_infinite ? 0 : timeoutMs)) {}

bool Deadline::Passed() const { return !m_infinite && std::chrono::steady_clock::now() >= m_end; }

int Deadline::PollTimeout() const {
  if (m_infinite) return -1;
  const auto left = m_end - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

namespace {

bool IsSignalled(const pollfd& p) { return p.fd >= 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0; }

int EventFd(const Event* event) { return event != nullptr && event->IsValid() ? event->PollFd() : -1; }

}  // namespace

WaitOutcome WaitForFd(int fd, short events, const Deadline& deadline, const Event* cancel,
                      const Event* stop) {
  pollfd fds[3] = {{fd, events, 0}, {EventFd(cancel), POLLIN, 0}, {EventFd(stop), POLLIN, 0}};
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    const int n = poll(fds, 3, deadline.PollTimeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Failed;
    }
    if (((fds[1].revents | fds[2].revents) & POLLNVAL) != 0) return WaitOutcome::Failed;
    if (IsSignalled(fds[1]) || IsSignalled(fds[2])) return WaitOutcome::Cancelled;
    if (fds[0].revents != 0) return WaitOutcome::Ready;
    if (n == 0 && deadline.Passed()) return WaitOutcome::TimedOut;
  }
}

WaitOutcome SleepUnlessCancelled(DWORD ms, const Deadline& deadline, const Event* cancel) {
  const Deadline nap(ms);
  const Deadline& sooner =
      deadline.Infinite() || (!nap.Infinite() && nap.PollTimeout() <= deadline.PollTimeout()) ? nap : deadline;
  pollfd p{EventFd(cancel), POLLIN, 0};
  for (;;) {
    p.revents = 0;
    const int n = poll(&p, 1, sooner.PollTimeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Failed;
    }
    if ((p.revents & POLLNVAL) != 0) return WaitOutcome::Failed;
    if (IsSignalled(p)) return WaitOutcome::Cancelled;
    if (sooner.Passed()) return WaitOutcome::Ready;
  }
}

}  // namespace platform::pipe::detail
