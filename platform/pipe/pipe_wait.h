// Internal to the pipe library: the one place that blocks. Every wait sleeps
// in poll() on the socket together with the caller's cancel event (and the
// listener's own stop event), bounded by a deadline, so nothing here can hang
// or spin.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/base/win_types.h"

namespace platform {
class Event;
}

namespace platform::pipe::detail {

// A point in time after which an operation gives up; INFINITE never passes.
class Deadline {
 public:
  explicit Deadline(DWORD timeoutMs);
  bool Infinite() const { return m_infinite; }
  bool Passed() const;
  // Milliseconds left, rounded up, as poll() takes them (-1 for no limit).
  int PollTimeout() const;

 private:
  bool m_infinite;
  std::chrono::steady_clock::time_point m_end;
};

enum class WaitOutcome { Ready, TimedOut, Cancelled, Failed };

// Waits until `fd` has one of `events` (POLLIN/POLLOUT; an error or hang-up
// also counts as ready, so the next call sees it), either event is set, or
// the deadline passes. A cancel event already set wins over a ready socket.
WaitOutcome WaitForFd(int fd, short events, const Deadline& deadline, const Event* cancel,
                      const Event* stop = nullptr);

// Sleeps `ms` (cut short by the deadline) unless the cancel event is set
// first. Ready when the sleep ran out, Cancelled otherwise.
WaitOutcome SleepUnlessCancelled(DWORD ms, const Deadline& deadline, const Event* cancel);

}  // namespace platform::pipe::detail
