// The posting half of the user-interface requests: an empty object that a
// caller makes on its stack, whose operations queue a request for the
// user-interface thread and return at once. Any thread. A post the queue
// refuses (it is not running) is dropped: nothing is shown. Operations that
// say "answers" return whether the request was queued.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/resources/resource_format.h"

class CTimedCallbackRepeating;

class UIServicesProxy {
 public:
  // Queues a request that starts the callback's timer on the user-interface
  // thread. True when queued; false when the request queue is not running
  // (the timer is then never started) or the callback is null.
  bool RunTimedCallback(CTimedCallbackRepeating* callback);

  // `icon`: 0 none, 1 information, 2 warning, 3 error, 4 user.
  void ShowNote(const std::wstring& title, const std::wstring& text, int displayTimeMs, int icon);
  // The time left (string 702 with FormatHoursMinutes), with the warning icon.
  void ShowTimeRemaining(std::uint32_t seconds, int displayTimeMs);
  // The time left when the session has a limit, else "no time limit" (703).
  void ShowTimeRemainingNote();
  // `state`: 0 logged out, 1 logging in, 2 filtering, 3 filtering off. Answers.
  bool ShowFilterState(int state);
  // The login sequence; `automatic` tries the stored login first.
  void ShowLoginDialog(bool automatic);
  void SetAutoLoginDone(bool done);
  void ShowAdmin(bool autoLogin);
  bool ShowMainWindow();
  void ShowLogViewer();
  void ShowTipOfTheDay();
  bool ShowNoFilterAccess();
  void ShowPublicAccessLogin();
  void PickProgramToBlock();
  void ShowBrokenLSP();
  // Without a time bank nothing is posted: string 704 is shown at once, on
  // the calling thread, in a box.
  void ShowTimeExtend();
  bool BlockSite();
  void BlockKeyword();
  void ShowRoamingDisabled();
  void ShowUpgrade();
  void ShowITunesNotice();
  bool ShowAutoUpdateProgress();
  void HideAllWindows();
  void ShowEOLNotification(const std::wstring& url);
};

// What the posters need to know of the session, given by the application
// (an empty function answers false or 0).
struct UISessionFacts {
  std::function<bool()> hasTimeBank;
  std::function<bool()> hasTimeLimit;
  std::function<std::uint32_t()> remainingSeconds;
};
void SetUISessionFacts(UISessionFacts facts);

// The hours-and-minutes text of a time left, from strings 743 to 748 of the
// resource bundle ("1 hour and 5 minutes", "less than a minute").
std::wstring FormatHoursMinutes(std::uint32_t seconds);

// A string of the current resource bundle, filled (resource_format.h). A
// string the bundle lacks is empty; with no bundle loaded at all,
// `fallback` is filled instead.
std::wstring BundleString(int id, const wchar_t* fallback,
                          std::initializer_list<platform::resources::ResourceArg> args = {});
