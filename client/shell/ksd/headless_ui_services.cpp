#include "client/shell/ksd/headless_ui_services.h"

#include <chrono>
#include <string_view>

#include "client/shell/auto_update_progress.h"
#include "client/shell/block_item_dlg.h"
#include "client/shell/icon_kinds.h"
#include "client/shell/ksd/app_settings.h"
#include "client/shell/ksd/login_sequence.h"
#include "client/shell/ksd/notices_windows.h"
#include "client/shell/ksd/public_access_login.h"
#include "client/server/product_settings.h"
#include "client/shell/ui_services_proxy.h"
#include "client/shell/ksd/pc_app.h"
#include "client/shell/ksd/system_tray.h"
#include "client/shell/log_viewer_window.h"
#include "client/shell/main_commands.h"
#include "client/shell/program_picker.h"
#include "client/shell/time_extend_dlg.h"
#include "client/shell/tip_of_the_day.h"
#include "client/settings/app_version.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_login.h"
#include "common/log/lw_logger.h"

namespace client::shell {
namespace {

constexpr DWORD kInfo = 2;
// The portal page of the usage logs kept at the service.
constexpr std::wstring_view kLogPortalPage = L"portal";
constexpr int kFilterStateLoggedOut = 0;
constexpr int kFilterStateLoggingIn = 1;
constexpr int kFilterStateLoggedIn = 2;
constexpr int kFilterStateOff = 3;
// The no-filter-access notice closed: the login gives up.
constexpr int kNoticeClosed = 1;

common::log::LWLogger& Log() { return common::log::LWLogger::Instance(); }

}  // namespace

void HeadlessUIServices::ShowFilterState(int state) {
  switch (state) {
    case kFilterStateLoggedOut:
      m_iconKind = kIconKindLoggedOut;
      break;
    case kFilterStateLoggingIn:
      if (!m_autoLogin) m_iconKind = kIconKindLoggingIn;
      break;
    case kFilterStateLoggedIn:
      m_iconKind = kIconKindFiltering;
      m_app.RefreshFilters();
      break;
    case kFilterStateOff:
      m_iconKind = kIconKindFilteringOff;
      m_app.RefreshFilters();
      m_app.SetClientState(ClientState_Disabled);
      break;
    default:
      break;
  }
  if (CSystemTray* tray = m_app.Tray()) tray->SetIconKind(m_iconKind.load());
}

void HeadlessUIServices::SetAutoLoginDone(bool done) { m_autoLogin = !done; }

bool HeadlessUIServices::ShowLoginDialog(bool automatic) { return m_app.RunLoginSequenceWithWindows(automatic); }

void HeadlessUIServices::ShowTrayBalloon(const std::wstring& title, const std::wstring& text, int timeoutMs,
                                         int icon) {
  if (CSystemTray* tray = m_app.Tray()) tray->ShowBalloon(title, text, timeoutMs, icon);
  Log().Log(kInfo, L"CPCAppApp::ShowNote:%s: %s", title.c_str(), text.c_str());
}

void HeadlessUIServices::ShowAdmin(bool autoLogin) {
  if (autoLogin && !client::settings::Session_IsLoggedIn()) client::settings::Session_AutoLogin();
  if (CMainFrame* frame = m_app.MainFrame()) frame->ShowSplash();
}

void HeadlessUIServices::ShowMainWindow() {
  CMainFrame* frame = m_app.MainFrame();
  if (frame == nullptr) return;
  frame->ShowSplash();
  frame->OpenAdminConsole();
}

void HeadlessUIServices::HideAllWindows() {
  if (CMainFrame* frame = m_app.MainFrame()) frame->HideWindow();
}

void HeadlessUIServices::ShowUpgrade() {
  Log().Log(kInfo, L"CPCAppApp::ShowUpgrade:a newer version of the client is offered");
  if (m_app.MainFrame() != nullptr) ShowUpgradeDialog(m_app.MakeNoticesHost());
}

void HeadlessUIServices::ShowPublicAccessLogin() {
  if (m_app.MainFrame() == nullptr) {
    Log().Log(kInfo, L"CPCAppApp::ShowPublicAccessLogin:no display for the hotspot's sign-in page");
    return;
  }
  PublicAccessHost host;
  host.productName = [this] { return m_app.MakeNoticesHost().productName(); };
  client::shell::ShowPublicAccessLogin(std::move(host));
}

void HeadlessUIServices::ShowRoamingDisabled() {
  Log().Log(kInfo, L"CPCAppApp::ShowRoamingDisabled:this member may not log in on other computers");
  if (m_app.MainFrame() != nullptr) RunRoamingDisabledNotice(m_app.MakeNoticesHost());
}

void HeadlessUIServices::ShowITunesNotice() {
  const NoticesHost host = m_app.MakeNoticesHost();
  const std::wstring shortName = host.shortProductName();
  const std::wstring text = BundleString(926, L"", {shortName, shortName});
  Log().Log(kInfo, L"CPCAppApp::ShowITunesNotice:%s", text.c_str());
  if (m_app.MainFrame() != nullptr) ShowMessageNotice(text, host);
}

void HeadlessUIServices::ShowBrokenLSP() {
  Log().Log(kInfo, L"CPCAppApp::ShowBrokenLSP:the socket filter needs repair");
  if (m_app.MainFrame() != nullptr) RunBrokenSocketFilterNotice(m_app.MakeNoticesHost());
}

void HeadlessUIServices::ShowEOLNotification(const std::wstring& url) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (!TakeEOLNoticeTurn(static_cast<std::uint32_t>(now.count()))) return;
  Log().Log(kInfo, L"CPCAppApp::ShowEOLNotification:%s", url.c_str());
  if (m_app.MainFrame() != nullptr) ShowEndOfLifeNotice(url, m_app.MakeNoticesHost());
}

int HeadlessUIServices::ShowNoFilterAccess() {
  Log().Log(kInfo, L"CPCAppApp::ShowNoFilterAccess:the filtering service cannot be reached");
  if (m_app.MainFrame() != nullptr) return CNoFilterAccessDlg(m_app.MakeNoticesHost()).Run();
  return kNoticeClosed;
}

void HeadlessUIServices::ShowTimeExtend() { CTimeExtendDlg(InstalledTimeExtendHost()).DoModal(); }

void HeadlessUIServices::ShowBlockSite() {
  CBlockItemDlg(InstalledBlockItemHost()).BlockSite(client::settings::Session_IsAdminLoggedIn());
}

void HeadlessUIServices::ShowBlockKeyword() {
  CBlockItemDlg(InstalledBlockItemHost()).BlockKeyword(client::settings::Session_IsAdminLoggedIn());
}

void HeadlessUIServices::ShowAutoUpdateProgress() {
  AutoUpdateNoticeHost host;
  host.setTrayMenuEnabled = [](bool enabled) { SetTrayMenuEnabled(enabled); };
  client::shell::ShowAutoUpdateProgress(std::move(host));
}

void HeadlessUIServices::ShowTipOfTheDay() { client::shell::ShowTipOfTheDay(); }

void HeadlessUIServices::PickProgramToBlock() { CProgramPicker(InstalledProgramPickerHost()).Run(); }

void HeadlessUIServices::ShowLogViewer() {
  if (IsLogOnServer()) {
    // The usage logs are kept at the service: its portal shows them, in the
    // member's browser.
    m_app.OpenInDesktop(PortalPageUrl(client::server::GetAppURL(), client::server::GetProductID(),
                                      client::settings::GetInstalledAppVersion(), kLogPortalPage,
                                      client::server::GetLocale(m_app.GetRegistryHandler())));
    return;
  }
  client::shell::ShowLogViewer(client::settings::Session_GetUserName(), client::settings::Session_IsAdminLoggedIn());
}

}  // namespace client::shell
