// The showing half of the user-interface requests as far as the client's
// face goes today: what the user-interface thread does with each request
// that needs no window of its own (the filter state with its icon and its
// refresh of the filters, the login sequence), and the main log in place of
// the notices and dialogs still to come. Notes that reach the
// user-interface thread (no desktop notifications) are logged.
#pragma once

#include <atomic>
#include <string>

#include "client/shell/ui_services.h"

namespace client::shell {

class CPCAppApp;

class HeadlessUIServices final : public UIServices {
 public:
  explicit HeadlessUIServices(CPCAppApp& app) : m_app(app) {}

  // 2 and 3 make the filters reload the user's data (the core, or the
  // socket filters in provider mode); 3 also tells the core that filtering
  // is off.
  // The filter-state matrix: 0 logged-out icon; 1 logging-in icon unless an
  // automatic re-login runs; 2 filtering icon and the filters reload; 3
  // filtering-off icon, the filters reload and the core is told filtering
  // is off. Other values change nothing.
  void ShowFilterState(int state) override;
  // The automatic-login flag becomes `!done`.
  void SetAutoLoginDone(bool done) override;
  bool ShowLoginDialog(bool automatic) override;
  void ShowTrayBalloon(const std::wstring& title, const std::wstring& text, int displayTimeMs, int icon) override;
  // The main window, when there is a display: the start page, the parent's
  // console, hidden.
  void ShowAdmin(bool autoLogin) override;
  void ShowMainWindow() override;
  void HideAllWindows() override;
  void ShowUpgrade() override;
  void ShowEOLNotification(const std::wstring& url) override;
  int ShowNoFilterAccess() override;
  // The parent's dialogs and the usage-log viewer, when there is a display.
  void ShowTimeExtend() override;
  void ShowBlockSite() override;
  void ShowBlockKeyword() override;
  // The log viewer for the logged-in member; when the usage logs are kept
  // at the service ("LogOnServer"), the service's portal page in her
  // browser instead.
  void ShowLogViewer() override;
  void PickProgramToBlock() override;
  void ShowTipOfTheDay() override;
  void ShowAutoUpdateProgress() override;
  // The windows of the notices and the public-access login (nothing but a
  // log line without a display).
  void ShowPublicAccessLogin() override;
  void ShowRoamingDisabled() override;
  void ShowITunesNotice() override;
  void ShowBrokenLSP() override;

  // The icon kind the filter state shows (icon_kinds.h); the tray shows it.
  int IconKind() const { return m_iconKind.load(); }

 private:
  CPCAppApp& m_app;
  std::atomic<int> m_iconKind{2};
  // True while an automatic re-login runs.
  bool m_autoLogin = false;
};

}  // namespace client::shell
