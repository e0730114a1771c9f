// Message windows: windows with no screen presence that exist only to
// receive messages, as the client's hidden main window does. A window
// belongs to the thread that made it; messages posted to it from any thread
// travel through that thread's queue and reach the window's handler when the
// owner's message loop dispatches them.
//
// Handles are never reused in a process, so a message posted to a window
// that has gone is dropped rather than delivered to a newcomer. A message
// still queued when its window is destroyed is dropped at dispatch; whatever
// its lParam points to stays its poster's business. Windows left when their
// thread ends are destroyed with it.
#pragma once

#include <functional>

#include "platform/base/win_types.h"

namespace platform {

// Runs on the owner thread for each message the window receives.
using WindowHandler = std::function<LRESULT(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)>;

// Makes a message window owned by the calling thread (and the thread's
// message queue, when it has none yet). Null when `handler` is empty or the
// queue cannot be made.
HWND CreateMessageWindow(WindowHandler handler);

// Destroys a window of the calling thread; messages still queued for it are
// dropped. False for an unknown window or one owned by another thread.
bool DestroyWindow(HWND hwnd);

// Queues a message for the window; any thread may post. False when the
// window does not exist (also for null) or its thread's queue has gone.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// True while the window exists.
bool IsWindow(HWND hwnd);

// The id of the thread that owns the window; 0 when it does not exist.
DWORD GetWindowThreadId(HWND hwnd);

}  // namespace platform
