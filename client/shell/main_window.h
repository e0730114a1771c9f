// The client's hidden main window as the request queue sees it: a message
// window owned by the user-interface thread (platform/ui/message_window.h)
// that runs the queue's waiting requests when it receives
// WM_UIREQUEST.
#pragma once

#include "platform/base/win_types.h"

// Posted to the main window when requests wait for the user-interface
// thread; wParam 0, lParam the request (informational: the queue's own list
// owns it).
inline constexpr UINT WM_UIREQUEST = 1224;

// The main window's handle, or null while it does not exist.
HWND GetMainWindowHandle();
// Made known by the window's owner once the window exists; null when it goes.
void SetMainWindowHandle(HWND hwnd);
