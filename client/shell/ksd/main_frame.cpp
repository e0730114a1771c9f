#include "client/shell/ksd/main_frame.h"

#include <chrono>
#include <cwchar>
#include <sstream>

#include "client/requests/category_cache.h"
#include "client/requests/filter_notices.h"
#include "client/requests/im_session_monitors.h"
#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/settings/admin_authorization.h"
#include "client/settings/app_version.h"
#include "client/settings/credential_store.h"
#include "client/settings/disablement.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_hooks.h"
#include "client/settings/session_login.h"
#include "client/settings/user_session.h"
#include "client/shell/app_message_box.h"
#include "client/shell/icon_kinds.h"
#include "client/shell/testing_dlg.h"
#include "client/shell/ui_services_proxy.h"
#include "client/usagelog/summary_report_thread.h"
#include "common/log/debug_log_file.h"
#include "platform/folders/known_folders.h"
#include "platform/resources/resource_module.h"
#include "platform/ui/gtk/ui_timeout.h"

namespace client::shell {
namespace {

constexpr int kStringTitle = 582;
constexpr int kStringTooManyReports = 927;
constexpr int kNoteMs = 5000;
// The socket filter's debug ping.
constexpr unsigned kSocketFilterPing = 0xAF00;
constexpr const wchar_t* kConsolePath = L"/myaccount20/loginauth.php?new_pwd=1";

common::log::DebugLogFile& DebugLog() { return common::log::DebugLogFile::Instance(); }

std::wstring FormatFloat(float value) {
  wchar_t text[32];
  std::swprintf(text, std::size(text), L"%.1f", static_cast<double>(value));
  return text;
}

// The secure web console's host: the installation's "ConsoleHost", else
// the web service's own host.
std::wstring ConsoleHost() {
  const std::wstring host = client::server::ReadRegString(HKEY_LOCAL_MACHINE, client::server::kSettingsKey,
                                                          L"ConsoleHost", L"");
  return host.empty() ? client::server::GetAppURL() : host;
}

}  // namespace

ViewHost InstalledViewHost(const MainFrameHost& frame) {
  const auto registryHandler = frame.registryHandler;
  ViewHost host;
  const auto module = platform::resources::CurrentModule();
  if (module) {
    host.modulePath = module->Path();
    host.scope.bundleModule = module->Name();
  }
  host.scope.hosts = {client::server::GetAppURL(), ConsoleHost()};
  host.openOutside = frame.openOutside;
  host.startView = frame.startView;
  host.viewProgram = frame.viewProgram.empty() ? InstalledViewProgram() : frame.viewProgram;
  host.startPageFacts = [registryHandler] {
    StartPageFacts facts;
    facts.locale = client::server::GetLocale(registryHandler ? registryHandler() : nullptr);
    facts.culture = client::server::GetCulture();
    facts.affId = client::server::GetAffID();
    facts.version = client::settings::GetInstalledAppVersion();
    facts.pliantPkgId = client::server::GetPliantPkgID();
    facts.endOfLife = client::server::GetEOL();
    return facts;
  };
  return host;
}

std::unique_ptr<CMainFrame> CMainFrame::Create(MainFrameHost host) {
  std::unique_ptr<CMainFrame> frame(new CMainFrame(std::move(host)));
  DebugLog().Status(L"CMainFrame::OnCreate On login window");
  platform::ui::FrameOptions options;
  options.windowClass = kMainWindowClass;
  options.width = kMainWindowWidth;
  options.height = kMainWindowHeight;
  CMainFrame* self = frame.get();
  frame->m_window = platform::ui::FrameWindow::Create(options, [self] { self->OnClose(); });
  if (!frame->m_window) return nullptr;
  const std::filesystem::path icon = IconFileForKind(kIconKindLoggedOut);
  if (!icon.empty()) frame->m_window->SetIconFile(icon);
  frame->UpdateTitleAndTip();
  return frame;
}

CMainFrame::CMainFrame(MainFrameHost host) : m_host(std::move(host)) {
  client::server::ResetServerFlags();
  m_lastClockResync = m_host.clientClock ? m_host.clientClock() : 0;
  m_lastLogoutCheck = m_lastClockResync;
}

CMainFrame::~CMainFrame() {
  platform::ui::StopUiTimeout(m_balloonTimer);
  // The view goes before the window that holds its widget.
  m_view.reset();
}

std::uint32_t CMainFrame::Now() const {
  if (m_host.now) return m_host.now();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::unique_ptr<CPCAppView> CMainFrame::MakeView() {
  auto view = CPCAppView::Create(InstalledViewHost(m_host));
  if (view) m_window->SetContent(view->Html().Widget());
  return view;
}

void CMainFrame::UpdateTitleAndTip() {
  const std::wstring product = m_host.productName ? m_host.productName() : std::wstring();
  m_window->SetTitle(BundleString(kStringTitle, L"%s", {product}));
  if (m_host.setTrayTip) m_host.setTrayTip(product);
}

void CMainFrame::ShowSplash() {
  const std::wstring brand = client::server::GetBrand();
  if (!brand.empty() && brand != m_appliedBrand) {
    UpdateTitleAndTip();
    m_appliedBrand = brand;
  }
  // The view's process (and WebKit's) starts with the first view, at the
  // first showing; one that ended is started again.
  if (m_view && !m_view->Html().Alive()) m_view.reset();
  if (!m_view) m_view = MakeView();
  m_window->ShowCentred();
  if (m_view) m_view->LoadSplashScreen();
}

void CMainFrame::OpenAdminConsole() {
  if (!m_view) return;
  const std::wstring user = client::server::ReadRegString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\Settings",
                                                          L"AdminUser", L"");
  NrvBKWCore::IRegistryHandler* handler = m_host.registryHandler ? m_host.registryHandler() : nullptr;
  std::wstring password;
  client::settings::LoadAdminPassword(password, handler);
  m_view->OpenNewAdminWizard();
  const FormFields fields = {
      {L"username", user},
      {L"password", password},
      {L"view", L"Vespro"},
      {L"activation", L"1"},
      {L"lang", client::server::GetLocale(handler)},
      {L"product_code", L"KSDO"},
      {L"pliant_pkg_id", std::to_wstring(client::server::GetAffID())},
      {L"version", FormatFloat(client::settings::GetInstalledAppVersion())},
      {L"brand", client::server::GetBrand()},
  };
  m_view->NavigatePost(L"https://" + ConsoleHost() + kConsolePath, fields);
}

void CMainFrame::HideWindow() { m_window->Hide(); }

void CMainFrame::OnClose() {
  m_window->Hide();
  if (m_closing) return;
  RecreateView();
  if (!client::settings::Session_IsLoggedIn()) client::settings::Session_AutoLogin();
}

void CMainFrame::RecreateView() {
  if (!m_view || m_closing) return;
  // The old view goes first: its widget leaves the window with it.
  m_view.reset();
  m_view = MakeView();
  UpdateTitleAndTip();
}

void CMainFrame::OnDestroy() {
  m_closing = true;
  client::settings::Session_Logout();
}

void CMainFrame::OnResume() {
  ResyncClock();
  CheckLogoutOnResume();
}

void CMainFrame::ResyncClock() {
  const std::uint32_t now = Now();
  if (m_host.setClientClock) m_host.setClientClock(now);
  if (now - m_lastClockResync > kResumeLogoutSeconds) {
    m_lastClockResync = m_host.clientClock ? m_host.clientClock() : now;
    if (m_host.setClientClock) m_host.setClientClock(now);
  }
}

void CMainFrame::CheckLogoutOnResume() {
  const std::uint32_t now = Now();
  if (m_host.setClientClock) m_host.setClientClock(now);
  if (now - m_lastLogoutCheck <= kResumeLogoutSeconds) return;
  m_lastLogoutCheck = now;
  if (!client::settings::Session_IsFilteringDisabled()) client::settings::Session_Logout();
}

void CMainFrame::ForcedReport() {
  using client::server::ReadRegDword;
  const DWORD last = ReadRegDword(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"ForcedEmailTime", 0);
  const DWORD count = ReadRegDword(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"ForcedEmailCount", 0);
  const std::uint32_t now = m_host.clientClock ? m_host.clientClock() : Now();
  const ForcedReportTurn turn = NextForcedReport(last, count, now);
  if (turn.allowed) {
    if (auto* report = client::usagelog::GetSummaryEmailReport()) report->ForceReport();
  } else {
    const std::wstring product = m_host.productName ? m_host.productName() : std::wstring();
    UIServicesProxy().ShowNote(product,
                               BundleString(kStringTooManyReports,
                                            L"No more reports can be sent today. Please try again tomorrow.", {}),
                               kNoteMs, 0);
  }
  NrvBKWCore::IRegistryHandler* handler = m_host.registryHandler ? m_host.registryHandler() : nullptr;
  client::server::WriteRegDword(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"ForcedEmailTime", now, handler);
  client::server::WriteRegDword(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"ForcedEmailCount", turn.count,
                                handler);
}

void CMainFrame::TestBalloons() {
  if (!m_host.showBalloon || m_balloonTimer != 0) return;
  const std::wstring title = m_host.productName ? m_host.productName() : std::wstring();
  // One balloon now and one every interval after it, the loop turning in
  // between.
  m_host.showBalloon(title, kTestBalloons[0].text, kTestBalloonIntervalMs, kTestBalloons[0].icon);
  auto next = std::make_shared<std::size_t>(1);
  m_balloonTimer = platform::ui::StartUiTimeout(kTestBalloonIntervalMs, [this, title, next] {
    const TestBalloon& balloon = kTestBalloons[*next];
    m_host.showBalloon(title, balloon.text, kTestBalloonIntervalMs, balloon.icon);
    if (++*next < std::size(kTestBalloons)) return true;
    m_balloonTimer = 0;
    return false;
  });
}

void CMainFrame::ToggleRoaming() {
  client::settings::AdminAuthorization check(&client::settings::HookAskAdminCredentials);
  if (!check.Authorize()) return;
  const client::settings::SupportSwitches switches;
  switches.SetRoamingPrevented(!switches.IsRoamingPrevented(),
                               m_host.registryHandler ? m_host.registryHandler() : nullptr);
}

void CMainFrame::OpenPortalPage(UINT command) {
  NrvBKWCore::IRegistryHandler* handler = m_host.registryHandler ? m_host.registryHandler() : nullptr;
  const std::wstring url =
      PortalPageUrl(client::server::GetAppURL(), client::server::GetProductID(),
                    client::settings::GetInstalledAppVersion(), PortalPageOf(command), client::server::GetLocale(handler));
  if (m_host.openOutside) m_host.openOutside(url);
}

void CMainFrame::ClockBox() {
  wchar_t text[128];
  std::swprintf(text, std::size(text), L"At the tone, the time will be %u. System time is %u.",
                m_host.clientClock ? m_host.clientClock() : 0u, Now());
  AppMessageBox(text, platform::ui::MB_OK | platform::ui::MB_ICONINFORMATION);
}

void CMainFrame::DumpProtocols() {
  // The states are written nowhere: the dump only walks them.
  std::ostringstream discarded;
  client::requests::im::DumpProtocolStates(discarded);
}

bool CMainFrame::RunCommand(UINT command) {
  if (!PortalPageOf(command).empty()) {
    OpenPortalPage(command);
    return true;
  }
  switch (command) {
    case kCmdShowSplash: ShowSplash(); return true;
    case kCmdLogin:
      client::settings::Session_ClearLastLoginAction();
      client::settings::Session_EnsureLoggedIn();
      return true;
    case kCmdLogout: client::settings::Session_Logout(); return true;
    case kCmdLogoutAndForget: client::settings::Session_LogoutAndForget(); return true;
    case kCmdDumpCategoryCache:
      client::requests::GetUrlCategoryCache().Dump(platform::folders::DataFolder());
      return true;
    case kCmdClearCategoryCache: client::requests::GetUrlCategoryCache().Clear(); return true;
    case kCmdLogViewer: UIServicesProxy().ShowLogViewer(); return true;
    case kCmdClockBox: ClockBox(); return true;
    case kCmdBlockSite: UIServicesProxy().BlockSite(); return true;
    case kCmdBlockKeyword: UIServicesProxy().BlockKeyword(); return true;
    case kCmdBlockProgram: UIServicesProxy().PickProgramToBlock(); return true;
    case kCmdExit:
      if (m_host.quit) m_host.quit(0);
      return true;
    case kCmdNothing1:
    case kCmdNothing2:
      return true;
    case kCmdDumpProtocols: DumpProtocols(); return true;
    case kCmdTimeExtend: UIServicesProxy().ShowTimeExtend(); return true;
    case kCmdTimeRemaining: UIServicesProxy().ShowTimeRemainingNote(); return true;
    case kCmdCheckUpdates: client::settings::Session_CheckForUpdates(); return true;
    case kCmdPingSocketFilters:
      if (m_host.isSocketFilterMode && m_host.isSocketFilterMode()) {
        client::requests::BroadcastToSocketFilterWindows(kSocketFilterPing);
      }
      return true;
    case kCmdToggleRoaming: ToggleRoaming(); return true;
    case kCmdTesting: {
      // One testing dialog at a time: a second request while it runs is
      // dropped.
      static bool open = false;
      if (open) return true;
      open = true;
      CTestingDlg(InstalledTestingHost()).DoModal();
      open = false;
      return true;
    }
    case kCmdForcedReport: ForcedReport(); return true;
    case kCmdTestBalloons: TestBalloons(); return true;
    // Tools of the Windows installation that this system has no
    // counterpart of: the diagnostics tool's own window, the POP3 proxy's
    // window. (The connection test and the filter's repair are the
    // application's commands.)
    case kCmdDiagnostics:
    case kCmdShowPopProxy:
      DebugLog().StatusDetail(L"Command without a counterpart here", std::to_wstring(command));
      return true;
    default:
      return false;
  }
}

}  // namespace client::shell
