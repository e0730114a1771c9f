// The showing half of the user-interface requests for a client without
// windows (the windows come later): what the user-interface thread does
// with each request that needs no window (the filter state's refresh of the
// filters, the login sequence), and the main log in place of every note,
// notice and dialog.
#pragma once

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
  void ShowFilterState(int state) override;
  bool ShowLoginDialog(bool automatic) override;
  void ShowTrayBalloon(const std::wstring& title, const std::wstring& text, int displayTimeMs, int icon) override;
  void ShowUpgrade() override;
  void ShowEOLNotification(const std::wstring& url) override;
  int ShowNoFilterAccess() override;

 private:
  CPCAppApp& m_app;
};

}  // namespace client::shell
