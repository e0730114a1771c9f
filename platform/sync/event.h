// Win32-style events over eventfd: manual- or auto-reset, pollable, and
// waitable several at a time together with the calling thread's message queue.
#pragma once

#include <mutex>
#include <span>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"

namespace platform {

struct WaitCondition;

class Event {
 public:
  enum class Kind { Manual, Auto };
  explicit Event(Kind kind = Kind::Manual, bool initiallySet = false);
  // A thread woken by this event may destroy it at once, even while the
  // thread that set it is still returning from Set.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False when the descriptor could not be made; every other call then fails softly.
  bool IsValid() const;
  void Set();
  void Reset();
  // Sets the event only when it is clear; true when this call set it. Lets a
  // caller use an event as an "in progress" flag without a race between the
  // test and the set.
  bool TrySet();
  // True when set. Never consumes an auto-reset event.
  bool IsSet() const;
  // Waits up to `ms` (INFINITE for no limit); consumes an auto-reset event.
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
  DWORD Wait(DWORD ms);
  // Waits up to `ms` until the event is clear. WAIT_OBJECT_0, WAIT_TIMEOUT or
  // WAIT_FAILED.
  DWORD WaitUntilClear(DWORD ms);
  // Readable while the event is set; for poll() loops that also watch sockets.
  int PollFd() const;
  // Readable while the event is clear (made on first use; -1 when it cannot
  // be made). Lets a poll() loop sleep until somebody resets the event.
  int ClearedPollFd();
  Kind kind() const { return m_kind; }

 private:
  friend DWORD WaitForConditions(std::span<const WaitCondition>, DWORD, bool);
  // Takes the set state of the event; true when this caller got it.
  bool TryConsume();
  // Orders what the setter wrote before Set before what the woken thread
  // reads next: the descriptor alone is no ordering the language knows of.
  void Acquire() const;

  Kind m_kind;
  UniqueFd m_fd;
  UniqueFd m_clearedFd;
  // Keeps the set descriptor and the cleared descriptor in step, orders
  // memory between setter and waiter, and lets the destructor wait out a
  // Set or Reset still in progress.
  mutable std::mutex m_mutex;
};

// What one entry of a multi-wait waits for.
enum class WaitFor { Set, Cleared };

struct WaitCondition {
  Event* event = nullptr;
  WaitFor what = WaitFor::Set;
};

// Waits until any condition holds: WAIT_OBJECT_0 + index of the first that
// holds (a set auto-reset event that satisfies a Set condition is consumed;
// Cleared conditions never consume). With `orInput`, input in the calling
// thread's message queue also ends the wait, as WAIT_OBJECT_0 + size.
// WAIT_TIMEOUT, or WAIT_FAILED for a missing or invalid event. Sleeps in
// poll(); never spins.
DWORD WaitForConditions(std::span<const WaitCondition> conditions, DWORD timeoutMs, bool orInput);

// Waits until any of the events is set (an auto-reset event that wakes the
// wait is consumed). WAIT_OBJECT_0 + index of the first set event,
// WAIT_TIMEOUT or WAIT_FAILED. Never spins: it sleeps in poll().
DWORD WaitForAny(std::span<Event* const> events, DWORD timeoutMs);

// As WaitForAny, but also wakes when the calling thread's message queue
// holds input: then the result is WAIT_OBJECT_0 + events.size(). A thread
// without a message queue waits on the events alone.
DWORD WaitForAnyOrInput(std::span<Event* const> events, DWORD timeoutMs);

}  // namespace platform
