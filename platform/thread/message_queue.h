// Per-thread message queues in the Win32 manner.
//
// A thread has no queue until it first asks for one: PeekMessage (with or
// without removal), GetMessage, PostQuitMessage or CurrentThreadQueueFd make
// it. Until then PostThreadMessage to that thread fails, so a thread that
// wants messages peeks once before it tells others its id. The queue goes
// away when its thread ends; messages still in it are dropped.
//
// A message may carry a task, which DispatchMessage runs on the thread that
// dispatches it; that is how other threads hand work to a thread that pumps.
// WaitForAnyOrInput (platform/sync/event.h) wakes while the calling thread's
// queue holds input.
#pragma once

#include <functional>

#include "platform/base/win_types.h"

namespace platform {

struct MSG {
  UINT message = WM_NULL;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // GetTickCount when posted
  // Run by DispatchMessage; empty for plain messages.
  std::function<void()> task;
};

// Takes (PM_REMOVE) or copies (PM_NOREMOVE) the oldest message of the calling
// thread's queue. Posted messages come first; the quit of PostQuitMessage
// comes once the queue holds nothing else. False when the queue is empty.
// `msg` may be null with PM_NOREMOVE, to make the queue only.
bool PeekMessage(MSG* msg, UINT removeFlags);
// Waits for and removes the next message. False when it is WM_QUIT (or the
// queue cannot be made), true otherwise.
bool GetMessage(MSG* msg);
// Appends a message to the queue of thread `threadId`. False when that thread
// has no queue (never made one, or has ended).
bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam,
                       std::function<void()> task = {});
// Asks the calling thread's message loop to end: WM_QUIT with wParam
// `exitCode` follows the messages already posted.
void PostQuitMessage(int exitCode);
// Nothing to translate without keyboard input; false.
bool TranslateMessage(const MSG* msg);
// Runs the message's task, if any. 0.
LRESULT DispatchMessage(const MSG* msg);

// Descriptor of the calling thread's queue (made on demand), readable while
// the queue holds input; -1 when the queue cannot be made.
int CurrentThreadQueueFd();
// True when thread `threadId` has a message queue now.
bool ThreadHasMessageQueue(DWORD threadId);

}  // namespace platform
