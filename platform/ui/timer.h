// Thread timers in the Win32 manner: a timer belongs to the thread that made
// it and elapses only through that thread's message loop (message_loop.h),
// which turns a due timer into WM_TIMER (wParam the timer id, lParam the
// procedure) and runs the procedure when the message is dispatched.
//
// Like Win32, an elapsed timer is not a queued message: it is made when the
// loop finds the thread's queue empty, at most one per timer however many
// periods have passed, and timers wait behind every posted message. Killing
// a timer does not recall a WM_TIMER already taken from the loop; its
// procedure still runs once with the dead id, so procedures must expect ids
// they no longer know.
#pragma once

#include "platform/base/win_types.h"
#include "platform/thread/message_queue.h"

namespace platform {

using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR idEvent, DWORD time);

// Makes or resets a timer of the calling thread that elapses every `elapseMs`
// (clamped to USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM) and runs `proc`.
// When `idEvent` names a live timer of this thread, that timer is reset with
// the new period and procedure and keeps its id; otherwise a new id is made,
// unique in the process and never reused. Answers the id, or 0 when no timer
// was made: `hwnd` is not null (only thread timers exist here), or the
// thread's message queue cannot be made, or the thread is ending.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapseMs, TIMERPROC proc);

// Stops the calling thread's timer `idEvent`. False when `hwnd` is not null
// or this thread has no timer of that id (a timer of another thread cannot
// be killed from here).
bool KillTimer(HWND hwnd, UINT_PTR idEvent);

// Milliseconds until the calling thread's next timer is due: 0 when one is
// due now, INFINITE when the thread has no timer.
DWORD NextTimerTimeout();

// Fills `msg` with the WM_TIMER of the calling thread's timer that is most
// overdue, when one is due. With PM_REMOVE the timer's next elapse is
// scheduled one period after the one being delivered, or one period from now
// when the loop has fallen further behind, so a late loop gets one message
// rather than a burst. False when no timer is due. Used by the message loop;
// a foreign main loop goes through ProcessPendingMessages instead.
bool TakeDueTimerMessage(MSG* msg, UINT removeFlags);

}  // namespace platform
