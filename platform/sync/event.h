// Win32-style events over eventfd: manual- or auto-reset, pollable, and
// waitable several at a time together with the calling thread's message queue.
#pragma once

#include <span>

#include "platform/base/win_types.h"

namespace platform {

class Event {
 public:
  enum class Kind { Manual, Auto };
  explicit Event(Kind kind = Kind::Manual, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False when the descriptor could not be made; every other call then fails softly.
  bool IsValid() const;
  void Set();
  void Reset();
  // True when set. Never consumes an auto-reset event.
  bool IsSet() const;
  // Waits up to `ms` (INFINITE for no limit); consumes an auto-reset event.
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
  DWORD Wait(DWORD ms);
  // Readable while the event is set; for poll() loops that also watch sockets.
  int PollFd() const;
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  int fd_;
};

// Waits until any of the events is set (an auto-reset event that wakes the
// wait is consumed). WAIT_OBJECT_0 + index of the first set event,
// WAIT_TIMEOUT or WAIT_FAILED. Never spins: it sleeps in poll().
DWORD WaitForAny(std::span<Event* const> events, DWORD timeoutMs);

// As WaitForAny, but also wakes when the calling thread's message queue
// receives input: then the result is WAIT_OBJECT_0 + events.size().
DWORD WaitForAnyOrInput(std::span<Event* const> events, DWORD timeoutMs);

}  // namespace platform
