// The message loop of a thread that owns timers and message windows: the
// client's user-interface thread. It reads the thread's queue
// (platform/thread/message_queue.h) and, when the queue holds nothing, the
// thread's due timers (timer.h), so posted work always goes before timers.
//
// Two ways to drive it: RunMessageLoop, a plain GetMessage/DispatchMessage
// loop that sleeps until input or the next timer; or, under a foreign main
// loop (GTK), ProcessPendingMessages whenever CurrentThreadQueueFd() is
// readable or its answered time-out has passed.
#pragma once

#include "platform/base/win_types.h"
#include "platform/thread/message_queue.h"

namespace platform {

// As PeekMessage, and when the queue is empty (no quit pending either) the
// WM_TIMER of a due timer.
bool PeekMessageWithTimers(MSG* msg, UINT removeFlags);

// As GetMessage, and delivers due timers: sleeps until the queue holds input
// or the next timer is due, never spinning. False for WM_QUIT, or when the
// thread's queue cannot be made.
bool GetMessageWithTimers(MSG* msg);

// Takes and dispatches messages and timers until WM_QUIT; answers the quit's
// exit code (-1 when the queue cannot be made).
int RunMessageLoop();

struct PumpResult {
  bool quit = false;  // WM_QUIT was taken; the caller's loop should end
  int exitCode = 0;   // the quit's exit code
  // How long the caller may wait on CurrentThreadQueueFd() before calling
  // again: 0 when work is left over, else until the next timer (INFINITE
  // when the thread has none).
  DWORD timeoutMs = INFINITE;
};

// One turn for a foreign main loop: dispatches the messages waiting now and
// the timers due now, at most `maxMessages` of them so that a handler that
// keeps posting cannot starve the foreign loop. Stops at WM_QUIT.
PumpResult ProcessPendingMessages(unsigned maxMessages = 256);

}  // namespace platform
