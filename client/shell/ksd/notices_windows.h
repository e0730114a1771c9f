// The client's notice windows that carry a decision or an action of their
// own, each from its bundle template: the flashing message window (919),
// the no-filter-access notice after a login that could not reach the web
// service (241), the new-version notice (180), the end-of-life notice
// (955), the roaming notice (178) and the broken socket-filter notice
// (163). The message window, the new-version and the end-of-life notices
// exist at most once and delete themselves when closed.
// User-interface thread, but for CNoFilterAccessDlg::Run (any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace NrvBKWCore {
class IRegistryHandler;
}

namespace platform::ui {
class RemoteHtmlView;
}

namespace client::shell {

// What the notices reach outside themselves. Unset members do nothing (or
// answer false, 0 or an empty text).
struct NoticesHost {
  std::function<std::wstring()> productName;
  std::function<std::wstring()> shortProductName;
  // Opens a web address with the member's browser.
  std::function<bool(const std::wstring& url)> openOutside;
  std::function<NrvBKWCore::IRegistryHandler*()> registryHandler;
  std::function<std::uint32_t()> clientClock;
  // `state`: a ClientState code.
  std::function<void(int state)> setClientState;
  // The web service answers (its ping); unset: the web service's ping.
  std::function<bool()> ping;
  // The computer has no network; unset: the system's answer.
  std::function<bool()> offline;
  // The public-access login window is open.
  std::function<bool()> publicAccessOpen;
  // The diagnostics tool's repair of the socket filter (waited for).
  std::function<void()> repairSocketFilter;
};

// The message window with `text`, flashing until closed. While one is open
// a new text is not taken; the open window is shown again.
void ShowMessageNotice(const std::wstring& text, const NoticesHost& host);
bool IsMessageNoticeOpen();
// Its text (tests).
std::wstring MessageNoticeText();
void CloseMessageNotice();

// Results of the no-filter-access notice.
inline constexpr int kNoFilterAccessClosed = 1;
inline constexpr int kNoFilterAccessReached = 3;
inline constexpr int kNoFilterAccessSwitchOff = 5;
inline constexpr int kNoFilterAccessHotspot = 6;

class CNoFilterAccessDlg {
 public:
  explicit CNoFilterAccessDlg(NoticesHost host) : m_host(std::move(host)) {}
  // 3 at once when the public-access login window is open; otherwise the
  // offline box when offline, the client state 65542, the notice, and its
  // result (1 closed or Escape, 3 the service answered a retry, 5 switch
  // filtering off, 6 the hotspot sign-in). Without windows: 1.
  int Run();

 private:
  NoticesHost m_host;
};

// The new-version notice: made and shown, or the open one brought up.
void ShowUpgradeDialog(const NoticesHost& host);
// Deletes the open new-version notice, if any.
void CloseUpgradeDialog();
bool IsUpgradeDialogOpen();
// The download page of the offered version: the session's address, else
// the product page of the web service for this version and language.
std::wstring UpgradePageAddress(NrvBKWCore::IRegistryHandler* handler);

// The end-of-life notice: the page at `url` (a web address; anything else
// shows nothing) in a window of its own with a Close button. While one is
// open it is brought up again and keeps its page. Links of the page open
// in the member's browser.
void ShowEndOfLifeNotice(const std::wstring& url, const NoticesHost& host);
bool IsEndOfLifeNoticeOpen();
void CloseEndOfLifeNotice();
// Its view, while it is open, and whether its page is in (tests).
platform::ui::RemoteHtmlView* EndOfLifeNoticeView();
bool IsEndOfLifePageShown();

// The roaming notice and the broken socket-filter notice, modal.
void RunRoamingDisabledNotice(const NoticesHost& host);
void RunBrokenSocketFilterNotice(const NoticesHost& host);

}  // namespace client::shell
