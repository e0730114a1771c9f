// The posting half of the user-interface requests: an empty object that a
// caller makes on its stack, whose operations queue a request for the
// user-interface thread and return at once. Any thread. A post the queue
// refuses (it is not running) is dropped: nothing is shown.
#pragma once

#include <cstdint>
#include <string>

class CTimedCallbackRepeating;

class UIServicesProxy {
 public:
  // Queues a request that starts the callback's timer on the user-interface
  // thread. True when queued; false when the request queue is not running
  // (the timer is then never started) or the callback is null.
  bool RunTimedCallback(CTimedCallbackRepeating* callback);

  // `icon`: 0 none, 1 information, 2 warning, 3 error, 4 user.
  void ShowNote(const std::wstring& title, const std::wstring& text, int displayTimeMs, int icon);
  // The time left, with the warning icon.
  void ShowTimeRemaining(std::uint32_t seconds, int displayTimeMs);
  // `state`: 0 logged out, 1 logging in, 2 logged in, 3 filtering off.
  void ShowFilterState(int state);
  // The login sequence; `automatic` tries the stored login first.
  void ShowLoginDialog(bool automatic);
  void SetAutoLoginDone(bool done);
  void ShowUpgrade();
  void ShowEOLNotification(const std::wstring& url);
};

// The hours-and-minutes text of a time left ("1 hour and 5 minutes", "less
// than a minute").
std::wstring FormatHoursMinutes(std::uint32_t seconds);
