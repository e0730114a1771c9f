#include "common/thread/thread_message_pump.h"

#include "platform/thread/message_queue.h"

bool ThreadMessagePump() {
  platform::MSG msg;
  while (platform::PeekMessage(&msg, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return false;
    platform::TranslateMessage(&msg);
    platform::DispatchMessage(&msg);
  }
  return true;
}

bool PumpingWait(platform::Event& awaited, platform::WaitFor what, platform::Event* giveUp) {
  const platform::WaitCondition conditions[] = {{&awaited, what}, {giveUp, platform::WaitFor::Set}};
  const std::size_t count = giveUp != nullptr ? 2 : 1;
  const DWORD input = WAIT_OBJECT_0 + static_cast<DWORD>(count);
  bool quitSeen = false;
  int quitCode = 0;
  bool held = false;
  for (;;) {
    const DWORD r = platform::WaitForConditions({conditions, count}, INFINITE, true);
    if (r == input) {
      platform::MSG msg;
      while (platform::PeekMessage(&msg, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quitSeen = true;
          quitCode = static_cast<int>(msg.wParam);
          continue;
        }
        platform::TranslateMessage(&msg);
        platform::DispatchMessage(&msg);
      }
      continue;
    }
    held = r == WAIT_OBJECT_0;
    break;
  }
  if (quitSeen) platform::PostQuitMessage(quitCode);
  return held;
}
