#include "platform/ui/message_loop.h"

#include <poll.h>

#include <cerrno>
#include <climits>

#include "platform/ui/timer.h"

namespace platform {

bool PeekMessageWithTimers(MSG* msg, UINT removeFlags) {
  if (PeekMessage(msg, removeFlags)) return true;
  return TakeDueTimerMessage(msg, removeFlags);
}

bool GetMessageWithTimers(MSG* msg) {
  const int fd = CurrentThreadQueueFd();
  if (fd < 0) return false;
  MSG local;
  MSG* out = msg != nullptr ? msg : &local;
  while (!PeekMessageWithTimers(out, PM_REMOVE)) {
    const DWORD timeout = NextTimerTimeout();
    const int pollMs = timeout == INFINITE ? -1 : static_cast<int>(timeout > INT_MAX ? INT_MAX : timeout);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, pollMs) < 0 && errno != EINTR) return false;
  }
  return out->message != WM_QUIT;
}

int RunMessageLoop() {
  if (CurrentThreadQueueFd() < 0) return -1;
  MSG msg;
  while (GetMessageWithTimers(&msg)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  return msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : -1;
}

PumpResult ProcessPendingMessages(unsigned maxMessages) {
  PumpResult result;
  MSG msg;
  for (unsigned n = 0; n < maxMessages; ++n) {
    if (!PeekMessageWithTimers(&msg, PM_REMOVE)) {
      result.timeoutMs = NextTimerTimeout();
      return result;
    }
    if (msg.message == WM_QUIT) {
      result.quit = true;
      result.exitCode = static_cast<int>(msg.wParam);
      result.timeoutMs = 0;
      return result;
    }
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  result.timeoutMs = 0;
  return result;
}

}  // namespace platform
