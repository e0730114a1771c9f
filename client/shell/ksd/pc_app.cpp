#include "client/shell/ksd/pc_app.h"

#include <chrono>
#include <filesystem>
#include <cwctype>

#include "client/requests/extended_app_hooks.h"
#include "client/requests/filter_notices.h"
#include "client/requests/im_session_monitors.h"
#include "client/requests/request_server.h"
#include "client/requests/session_agency.h"
#include "client/requests/url_decision.h"
#include "client/server/device_identity.h"
#include "client/server/product_settings.h"
#include "client/server/update_manager.h"
#include "client/server/update_threads.h"
#include "client/server/web_api_comms.h"
#include "client/settings/data_file_check.h"
#include "client/settings/data_file_refresh.h"
#include "client/settings/disablement.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_hooks.h"
#include "client/settings/session_login.h"
#include "client/settings/session_time.h"
#include "client/settings/update_service_requests.h"
#include "client/settings/usage_log_hooks.h"
#include "client/settings/user_filter_settings.h"
#include "client/shell/admin_authorize_dlg.h"
#include "client/shell/app_message_box.h"
#include "client/shell/icon_kinds.h"
#include "client/shell/ksd/app_settings.h"
#include "client/shell/ksd/first_run.h"
#include "client/shell/ksd/login_failure_windows.h"
#include "client/shell/ksd/pc_app_view.h"
#include "client/shell/ksd/public_access_login.h"
#include "client/shell/ksd/ui_thread_call.h"
#include "client/shell/log_viewer_window.h"
#include "client/shell/lsp/lsp_handler.h"
#include "client/shell/main_commands.h"
#include "client/shell/main_window.h"
#include "client/shell/ui_request_manager.h"
#include "client/shell/ui_services_proxy.h"
#include "client/usagelog/session_usage_log.h"
#include "client/usagelog/summary_report_thread.h"
#include "client/usagelog/usage_logging_thread.h"
#include "common/log/lw_logger.h"
#include "common/text/compare.h"
#include "common/timer/timed_callback.h"
#include "platform/folders/known_folders.h"
#include "platform/folders/log_folder.h"
#include "platform/launch/self_start.h"
#include "platform/text/codec.h"
#include "platform/registry/winreg.h"
#include "platform/resources/resource_module.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/message_window.h"

namespace client::shell {
namespace {

constexpr DWORD kTrace = 1;
constexpr DWORD kInfo = 2;
constexpr DWORD kError = 8;
// How long notes stay, as the windows will show them.
constexpr int kNoteDisplayMs = 8000;
constexpr int kNoteIconInformation = 1;
constexpr unsigned kErrorBox = platform::ui::MB_OK | platform::ui::MB_ICONERROR;

CPCAppApp* g_current = nullptr;

std::uint32_t SecondsSince1970() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

common::log::LWLogger& Log() { return common::log::LWLogger::Instance(); }

}  // namespace

AppSwitches ParseAppSwitches(std::wstring_view commandLine) {
  AppSwitches switches;
  if (common::text::StartsWithNoCase(commandLine, L"-instonly")) switches.installOnly = true;
  else if (common::text::StartsWithNoCase(commandLine, L"-silentinstonly")) switches.silentInstallOnly = true;
  else if (common::text::StartsWithNoCase(commandLine, L"-nocomms")) switches.noComms = true;
  return switches;
}

CPCAppApp::CPCAppApp(client::requests::CoreInterfaceLoader loader) : m_loader(std::move(loader)) {
  g_current = this;
}

CPCAppApp::~CPCAppApp() {
  // After ExitInstance has stopped the threads that feed the monitors.
  client::requests::im::DeleteAllProtocolStates();
  client::settings::FreeFilterSettings();
  ReleaseProgramHistoryFile();
  if (g_current == this) g_current = nullptr;
}

CPCAppApp* CPCAppApp::Current() { return g_current; }

bool CPCAppApp::IsLSPMode() {
  unsigned char guid[16];
  return CLSPHandler::GetProviderGuid(L"1", guid);
}

bool CPCAppApp::IsRunningAsServiceAccount() {
  const std::uint32_t uid = platform::folders::CurrentUid();
  return uid == 0 || platform::folders::UserName(uid).empty();
}

client::requests::ParentalCtrlClientBinding* CPCAppApp::GetParentalCtrlClient() {
  if (!m_binding) {
    auto binding = std::make_unique<client::requests::ParentalCtrlClientBinding>(
        client::requests::SessionRequestHandlers(), m_loader);
    if (!IsLSPMode() && !binding->Start()) return nullptr;
    m_binding = std::move(binding);
  }
  return m_binding.get();
}

NrvBKWCore::IRegistryHandler* CPCAppApp::GetRegistryHandler() {
  return m_binding ? m_binding->GetRegistryHandler() : nullptr;
}

void CPCAppApp::SetClientState(ClientState state) {
  m_clientState.store(state);
  if (IsLSPMode()) return;
  if (auto* binding = m_binding.get(); binding != nullptr && binding->Started()) {
    binding->UpdateClientState(static_cast<std::uint64_t>(static_cast<std::int64_t>(state)));
  }
}

std::optional<PendingLogin> CPCAppApp::GetPendingLogin() const {
  std::lock_guard lock(m_pendingLock);
  return m_pendingLogin;
}

void CPCAppApp::SetPendingLogin(PendingLogin login) {
  std::lock_guard lock(m_pendingLock);
  if (login.user.empty()) {
    m_pendingLogin.reset();
  } else {
    m_pendingLogin = std::move(login);
  }
}

bool CPCAppApp::SessionSavesLogin() const {
  const auto session = client::settings::Session_Get();
  return session ? session->GetSaveLogin() : IsSaveLoginOn();
}

void CPCAppApp::RefreshFilters() {
  client::requests::NotifyUserDataChanged(m_binding.get(), IsLSPMode());
}

bool CPCAppApp::RunCommand(UINT command) {
  switch (command) {
    case kCommandEnableFiltering:
      client::settings::Session_EnableFiltering();
      client::requests::RestartAccessProtection(m_binding.get(), IsLSPMode());
      return true;
    case kCommandDisableFiltering:
      client::settings::CDisablement().OnDisableCommand();
      return true;
    case kCmdCommsWizard:
      RunCommsWizard(false, false);
      return true;
    case kCmdFixToolbar:
      RunDiagFixToolbar(false);
      return true;
    default:
      return false;
  }
}

LoginSequenceHost CPCAppApp::MakeLoginSequenceHost() {
  LoginSequenceHost host;
  host.pendingLogin = [this] { return GetPendingLogin(); };
  host.registryHandler = GetRegistryHandler();
  host.setClientState = [this](int state) { SetClientState(static_cast<ClientState>(state)); };
  if (m_frame != nullptr) {
    host.runLoginDialog = [this] { return CLoginDialog(MakeLoginDialogHost()).RunModal(); };
    host.setTrayMenuEnabled = [](bool enabled) { RunOnUiThread([enabled] { SetTrayMenuEnabled(enabled); }); };
  }
  return host;
}

LoginDialogHost CPCAppApp::MakeLoginDialogHost() {
  LoginDialogHost host;
  host.pendingLogin = [this] { return GetPendingLogin(); };
  host.registryHandler = [this] { return GetRegistryHandler(); };
  host.setClientState = [this](int state) { SetClientState(static_cast<ClientState>(state)); };
  host.markLoginDeclined = [this] { MarkLoginDeclined(); };
  host.openOutside = [this](const std::wstring& url) { return OpenInDesktop(url); };
  host.shortProductName = [this] { return client::server::GetShortProductName(m_bundle.get()); };
  host.endOfLife = [] { return client::server::GetEOL() == 1; };
  return host;
}

bool CPCAppApp::RunLoginSequenceWithWindows(bool automatic) {
  bool loggedIn = false;
  auto run = [&] { loggedIn = RunLoginSequence(automatic, MakeLoginSequenceHost()); };
  if (!RunBesideUiLoop(run)) run();
  return loggedIn;
}

NoticesHost CPCAppApp::MakeNoticesHost() {
  NoticesHost host;
  host.productName = [this] { return client::server::GetProductName(m_bundle.get()); };
  host.shortProductName = [this] { return client::server::GetShortProductName(m_bundle.get()); };
  host.openOutside = [this](const std::wstring& url) { return OpenInDesktop(url); };
  host.registryHandler = [this] { return GetRegistryHandler(); };
  host.clientClock = [this] { return m_clock.Get(); };
  host.setClientState = [this](int state) { SetClientState(static_cast<ClientState>(state)); };
  // The notice's repair is the first run's: the tool's install, shown to
  // the member, waited for while the loop turns.
  host.repairSocketFilter = [] { RunDiagInstallLSP(false); };
  host.publicAccessOpen = [] {
    bool open = false;
    RunOnUiThread([&open] { open = IsPublicAccessLoginOpen(); });
    return open;
  };
  return host;
}

int CPCAppApp::ShowLoginFailure(const client::settings::CLoginException& failure, bool exportControl) {
  // The message is the service's or the bundle's, never the credentials.
  Log().Log(kError, L"CPCAppApp::ShowLoginFailure:%s", failure.Message().c_str());
  const std::optional<PendingLogin> pending = GetPendingLogin();
  if (m_frame == nullptr || (pending && !pending->user.empty())) return LoginFailure_Stop;
  return ShowLoginFailureWindow(LoginFailureText(failure, client::server::GetShortProductName(m_bundle.get())),
                                exportControl, client::server::GetProductName(m_bundle.get()));
}

void CPCAppApp::SetHooks() {
  // The core's questions may come as soon as the binding stands, so every
  // answer's road is laid before it.
  client::settings::SessionHooks hooks;
  hooks.clientClock = [this] { return m_clock.Get(); };
  hooks.syncClientClock = [this] { SyncClientClock(); };
  hooks.startSessionTimers = [] { return client::settings::StartSessionTimerCallbacks(); };
  hooks.showNote = [](const std::wstring& title, const std::wstring& text) {
    UIServicesProxy().ShowNote(title, text, kNoteDisplayMs, kNoteIconInformation);
  };
  hooks.showTimeRemaining = [](std::uint32_t seconds) { UIServicesProxy().ShowTimeRemaining(seconds, kNoteDisplayMs); };
  hooks.showFilterState = [](client::settings::FilterState state) {
    UIServicesProxy().ShowFilterState(static_cast<int>(state));
  };
  // Called on the session's login thread, as the login dialog's sequence is.
  hooks.showLoginDialog = [this](bool automatic) { return RunLoginSequenceWithWindows(automatic); };
  hooks.runBesideLoop = [](const std::function<void()>& work) { return RunBesideUiLoop(work); };
  hooks.closeSessionWindows = [] {
    // A logout on the user-interface thread (the tray's command) closes
    // them at once; one elsewhere leaves it to the loop and does not wait.
    platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
    if (dispatcher == nullptr) return;
    auto closeWindows = [] {
      CloseLogViewer();
      CloseUpgradeDialog();
    };
    if (dispatcher->IsUiThread()) closeWindows();
    else dispatcher->Post(closeWindows);
  };
  hooks.setAutoLoginDone = [](bool done) { UIServicesProxy().SetAutoLoginDone(done); };
  hooks.askAdminCredentials = [](std::wstring& user, std::wstring& password, bool retry) {
    return AskAdminCredentials(user, password, retry);
  };
  hooks.showLoginFailure = [this](const client::settings::CLoginException& failure, bool exportControl) {
    return ShowLoginFailure(failure, exportControl);
  };
  hooks.showNoFilterAccess = [this] {
    if (m_frame == nullptr) SetClientState(ClientState_NoFilterAccess);
    return m_uiServices.ShowNoFilterAccess();
  };
  hooks.showMediaPlayerNotice = [] {
    Log().Log(kInfo, L"CPCAppApp::ShowMediaPlayerNotice:the media player's connections are blocked");
    UIServicesProxy().ShowITunesNotice();
  };
  hooks.showEndOfLifeNotice = [](const std::wstring& url) { UIServicesProxy().ShowEOLNotification(url); };
  hooks.connectCategorisation = [] {
    return client::requests::GetSessionAgencyComms().Connect(std::chrono::steady_clock::now() +
                                                             client::requests::kCategorizeBudget);
  };
  hooks.dropCategorisation = [] { client::requests::GetSessionAgencyComms().Drop(); };
  hooks.shutdownCategorisation = [] { client::requests::GetSessionAgencyComms().Drop(); };
  hooks.isSocketFilterMode = [] { return IsLSPMode(); };
  hooks.stopCoreAccessProtection = [this] {
    if (m_binding) m_binding->StopAccessProtection();
  };
  hooks.killConnections = [this] { client::requests::NotifyCutConnections(m_binding.get(), IsLSPMode()); };
  hooks.blockProcessConnections = [this](std::uint32_t processId) {
    if (m_binding) m_binding->BlockConnectionsByProcessId(static_cast<std::int32_t>(processId));
  };
  hooks.setClientState = [this](bool loggedIn) {
    SetClientState(loggedIn ? ClientState_LoggedIn : ClientState_LoggedOut);
  };
  hooks.setLoggedOutMark = [this](bool loggedOut) { m_markedLoggedOut.store(loggedOut); };
  hooks.setSaveLoginFlag = [this](bool on) { m_saveLogin.store(on); };
  hooks.updateRoadHost = [this]() -> client::server::IUpdateRoadHost* { return &m_updateHost; };
  hooks.summaryReportSettings = [](const std::wstring& user, const std::wstring& password, int frequency) {
    if (auto* report = client::usagelog::GetSummaryEmailReport()) report->UpdateSettings(user, password, frequency);
  };
  client::settings::SetSessionHooks(std::move(hooks));
  client::usagelog::ConnectSessionUsageLog();
  SetUISessionFacts({&client::settings::Session_HasTimeBank, &client::settings::Session_HasTimeLimit,
                     &client::settings::Session_GetRemainingSeconds});

  client::requests::ExtendedAppHooks appHooks;
  appHooks.clientState = [this] { return static_cast<int>(GetClientState()); };
  appHooks.isMarkedLoggedOut = [this] { return IsMarkedLoggedOut(); };
  appHooks.isSaveLoginOn = [this] { return SessionSavesLogin(); };
  appHooks.isSocketFilterMode = [] { return IsLSPMode(); };
  appHooks.setPendingLogin = [this](const std::wstring& user, const std::wstring& password, bool remember) {
    SetPendingLogin(PendingLogin{user, password, remember});
  };
  appHooks.requestLoginDialog = [] {
    // Whoever logs in next does not find the last member's activity log.
    if (platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current()) {
      dispatcher->Post([] { CloseLogViewer(); });
    }
    UIServicesProxy().ShowLoginDialog(false);
  };
  appHooks.sendMetroLogin = [] { CLoginDialog::SendMetroLogin(); };
  appHooks.hideAllWindows = [] { UIServicesProxy().HideAllWindows(); };
  appHooks.showAdmin = [](bool autoLogin) { UIServicesProxy().ShowAdmin(autoLogin); };
  appHooks.showLogViewer = [] { UIServicesProxy().ShowLogViewer(); };
  appHooks.pickProgramToBlock = [] { UIServicesProxy().PickProgramToBlock(); };
  appHooks.blockKeyword = [] { UIServicesProxy().BlockKeyword(); };
  appHooks.showTimeRemainingNote = [] { UIServicesProxy().ShowTimeRemainingNote(); };
  appHooks.showTimeExtend = [] { UIServicesProxy().ShowTimeExtend(); };
  client::requests::SetExtendedAppHooks(std::move(appHooks));

  // A list download that failed is told to the member.
  client::settings::SetDataFileNoticeSink([](const std::wstring& text) {
    UIServicesProxy().ShowNote(client::server::GetProductName(nullptr), text, kNoteDisplayMs, 2);
  });
}

namespace {

bool ServiceTime(std::uint32_t& serverTime) {
  std::int32_t chronos = 0;
  if (client::server::CWebAPIComms().SyncTime(chronos) != client::server::WAPI_Success || chronos <= 0) return false;
  serverTime = static_cast<std::uint32_t>(chronos);
  return true;
}

// The user-interface thread's check whether the daily clock sync is due.
void SyncClockWhenDue() {
  if (CPCAppApp* app = CPCAppApp::Current()) app->SyncClientClockWhenDue();
}

constexpr DWORD kClockCheckMs = 60000;

}  // namespace

void CPCAppApp::SyncClientClock() { m_clock.Resync(&ServiceTime); }

void CPCAppApp::SyncClientClockWhenDue() { m_clock.ResyncWhenDue(&ServiceTime); }

bool CPCAppApp::CheckLanguage() {
  if (client::server::IsCobranded() || client::server::GetDisableMUI() != 0) return true;
  const DWORD stored = client::server::GetLcidSetting();
  const DWORD chosen = client::server::GetUiLanguageLcid();
  if (chosen == 0) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Cannot load language mapping DLL");
    AppMessageBox(L"Fatal Error! Cannot load language mapping DLL.  Please reinstall filtering application.", kErrorBox);
    return false;
  }
  if (stored != chosen) client::server::StoreLcidSetting(GetRegistryHandler());
  if (client::server::GetLocale(GetRegistryHandler()) != client::server::GetUiLanguageLocale())
    client::server::StoreLocaleSetting(GetRegistryHandler());
  return true;
}

bool CPCAppApp::LoadBundleAndToasts() {
  m_bundle = LoadResourceBundle(client::server::GetLocale(GetRegistryHandler()), m_bundleHooks);
  if (m_bundle == nullptr) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Cannot load resource DLL.");
    AppMessageBox(L"Error: Cannot load resource DLL.  Please reinstall filtering application.", kErrorBox);
    return false;
  }
  platform::resources::SetCurrentModule(m_bundle);
  SetAppMessageBoxCaption(client::server::GetProductName(m_bundle.get()));
  if (!m_toastBridge.Load(client::server::GetInstallDir())) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Cannot load WinRT support DLL");
    AppMessageBox(L"Error: Cannot load WinRT support DLL.  Please reinstall filtering application.", kErrorBox);
    return false;
  }
  // Notes become desktop notifications, shown by the queue's own thread.
  GetUIRequestManager().SetToasts(m_toastBridge.Factory());
  return true;
}

bool CPCAppApp::PostToCore(std::function<void()> request) {
  // Requests that wait for the core: off the user-interface thread, in the
  // order asked. The pool ends (its tasks done) before the binding goes.
  if (!m_openers) {
    platform::TaskPoolOptions options;
    options.maxThreads = 1;
    options.maxPerKey = 1;
    m_openers = std::make_unique<platform::TaskPool>(options);
  }
  return m_openers->Post(0, std::move(request));
}

bool CPCAppApp::OpenInDesktop(const std::wstring& url) {
  // Never started from here: the browser would inherit the suite's group,
  // and the member may trace her own processes. In provider mode there is
  // no core to ask, and nothing opens.
  if (m_binding == nullptr || IsLSPMode()) {
    Log().Log(kInfo, L"CPCAppApp::OpenInDesktop:no core to start the browser");
    return false;
  }
  return PostToCore([binding = m_binding.get(), url] {
    if (!binding->OpenInDesktop(url)) Log().Log(kInfo, L"CPCAppApp::OpenInDesktop:the core refused %s", url.c_str());
  });
}

bool CPCAppApp::StartPageView(platform::ui::ViewStartRequest request) {
  if (!platform::launch::ProcessHoldsGroup(platform::folders::kSuiteGroup)) {
    const bool started = StartOwnViewProcess(InstalledViewProgram(), request);
    if (!started) Log().Log(kInfo, L"CPCAppApp::StartPageView:the view did not start");
    return started;
  }
  if (m_binding == nullptr || IsLSPMode()) {
    Log().Log(kInfo, L"CPCAppApp::StartPageView:no core to start the view");
    return false;
  }
  // The core copies the view's end from this process while it answers and
  // hands it to the view it starts; this copy goes with the request. The
  // window waits, and hears of a refusal on its own thread.
  return PostToCore([binding = m_binding.get(), channel = std::move(request.channel), asMember = request.asMember,
                     dispatcher = platform::ui::UiDispatcher::Current(), refused = std::move(request.refused)] {
    const std::wstring argument = std::to_wstring(channel->Get()) + (asMember ? L" member" : L" page");
    if (binding->StartPageView(argument)) return;
    Log().Log(kInfo, L"CPCAppApp::StartPageView:the core refused");
    if (dispatcher != nullptr && refused) dispatcher->Post(refused);
  });
}

MainFrameHost CPCAppApp::MakeMainFrameHost() {
  MainFrameHost host;
  host.startView = [this](platform::ui::ViewStartRequest request) { return StartPageView(std::move(request)); };
  host.openOutside = [this](const std::wstring& url) { return OpenInDesktop(url); };
  host.quit = [](int exitCode) {
    if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Quit(exitCode);
  };
  host.registryHandler = [this] { return GetRegistryHandler(); };
  host.clientClock = [this] { return m_clock.Get(); };
  host.setClientClock = [this](std::uint32_t seconds) { m_clock.Set(seconds); };
  host.isSocketFilterMode = [] { return IsLSPMode(); };
  host.showBalloon = [this](const std::wstring& title, const std::wstring& text, int timeoutMs, int icon) {
    if (m_tray) m_tray->ShowBalloon(title, text, timeoutMs, icon);
  };
  host.setTrayTip = [this](const std::wstring& tip) {
    if (m_tray) m_tray->SetTooltip(tip);
  };
  host.productName = [this] { return client::server::GetProductName(m_bundle.get()); };
  return host;
}

LRESULT CPCAppApp::OnMainWindowMessage(UINT message, WPARAM wParam) {
  switch (message) {
    case WM_UIREQUEST:
      GetUIRequestManager().RunMainThreadRequests();
      break;
    case WM_COMMAND: {
      const UINT command = static_cast<UINT>(wParam & 0xFFFF);
      if (m_frame == nullptr || !m_frame->RunCommand(command)) RunCommand(command);
      break;
    }
    case kMsgQuit:
      if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Quit(0);
      break;
    case kMsgStartLogin:
      client::settings::Session_ClearLastLoginAction();
      client::settings::Session_EnsureLoggedIn();
      break;
    default:
      break;
  }
  return 0;
}

bool CPCAppApp::StartUserInterface() {
  CLoginDialog::AbandonAll(false);
  UIRequestManager& manager = GetUIRequestManager();
  manager.SetUIServices(&m_uiServices);
  m_mainWindow = platform::CreateMessageWindow(
      [this](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT { return OnMainWindowMessage(message, wParam); });
  if (m_mainWindow == nullptr) return false;
  SetMainWindowHandle(m_mainWindow);
  if (platform::ui::HasDisplay()) {
    // Every window's page is shown by a view process of its own, started
    // on the same road as the main window's.
    SetPageViewStarter(
        {[this](platform::ui::ViewStartRequest request) { return StartPageView(std::move(request)); },
         InstalledViewProgram()});
    const int iconKind = client::settings::CDisablement::IsDisabled() ? kIconKindFilteringOff : kIconKindLoggedOut;
    TrayHost trayHost = InstalledTrayHost([this] { return SessionSavesLogin(); });
    trayHost.releaseSessionMutex = [this] { ReleaseSessionMutexWithin(kTraySessionWaitMs); };
    m_tray = CSystemTray::Create(iconKind, client::server::GetProductName(m_bundle.get()), std::move(trayHost));
    m_frame = CMainFrame::Create(MakeMainFrameHost());
    m_resumeWatch = platform::ui::ResumeWatch::Start([this] {
      if (m_frame) m_frame->OnResume();
    });
  }
  return manager.Start();
}

void CPCAppApp::StopUserInterface() {
  // From here no worker waits for the user-interface thread: the shut-down
  // below waits for workers.
  CLoginDialog::AbandonAll(true);
  if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Close();
  GetUIRequestManager().Stop();
  GetUIRequestManager().SetToasts({});
  GetUIRequestManager().SetUIServices(nullptr);
  m_resumeWatch.reset();
  CloseLogViewer();
  CloseEndOfLifeNotice();
  SetPageViewStarter({});
  if (m_frame) {
    m_frame->OnDestroy();
    m_frame.reset();
  }
  m_tray.reset();
  if (m_mainWindow != nullptr) {
    SetMainWindowHandle(nullptr);
    platform::DestroyWindow(m_mainWindow);
    m_mainWindow = nullptr;
  }
}

bool CPCAppApp::InitInstance(std::wstring_view commandLine) {
  m_switches = ParseAppSwitches(commandLine);
  m_logOpen = Log().Open(common::log::kClientLogName);
  Log().Log(kTrace, L"CPCAppApp::CPCAppApp:Application start - command Line = %s", std::wstring(commandLine).c_str());

  const bool lspMode = IsLSPMode();
  if (lspMode && IsRunningAsServiceAccount()) {
    Log().Log(kError, L"CPCAppApp::InitInstance:App is running as System");
    return false;
  }
  if (!m_executionMutex.TryLock()) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Failed to acquire APP Mutex");
    return false;
  }

  SetHooks();
  client::requests::InstallUrlDecision();
  client::requests::InstallSessionCategorizer();
  m_clock.Set(SecondsSince1970());

  if (!lspMode && GetParentalCtrlClient() == nullptr) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Failed to connect to filtering service");
    AppMessageBox(L"Fatal Error! Cannot connect to filtering service.  Please reinstall the application.",
                  kErrorBox);
    return false;
  }
  // The product's HKLM values are written by the core on the client's
  // behalf while it is bound; in provider mode there is no binding and the
  // writers write themselves.
  client::settings::SetSettingsRegistryHandler(GetRegistryHandler());
  if (!CheckLanguage()) return false;
  // The ids the login sends: the registry's, else the platform's utility
  // library's (stored through the core).
  if (!client::server::DeviceIdentity::Instance().Load(client::server::GetInstallDir(), GetRegistryHandler())) {
    Log().Log(kError, L"CPCAppApp::InitInstance:the device identity could not be read");
  }
  if (!LoadBundleAndToasts()) return false;
  if (!StartUserInterface()) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Failed to start the user-interface request queue");
    return false;
  }
  // The first run in provider mode: the connections, then the socket filter.
  if (lspMode) {
    const bool installOnly = m_switches.installOnly;
    if (!m_switches.noComms && !RunFirstRunCommsStep(installOnly, m_switches.silentInstallOnly)) {
      Log().Log(kError, L"CPCAppApp::InitInstance:the first run's connection step failed");
      return false;
    }
    if (!EnsureLayeredProvider(installOnly, m_switches.silentInstallOnly || m_switches.noComms)) return false;
  }
  if (m_switches.installOnly || m_switches.silentInstallOnly) return false;

  // Before the settings are made: the media player's controls go to the
  // update service as soon as a profile that has them is read.
  auto updateService = std::make_shared<CUpdateServicePipeRequests>();
  if (updateService->Start()) {
    m_updateService = std::move(updateService);
    client::settings::SetUpdateServiceRequests(m_updateService);
  } else {
    Log().Log(kError, L"CPCAppApp::InitInstance:Failed to start the update service's pipe client");
  }
  client::settings::ResetDefaultFilterSettings();
  if (lspMode) client::requests::StartRequestServerThread();
  // The logging thread only uses a connection the categoriser opened: it
  // retries each line, and a connect's time-out per try would hold the
  // queue behind it.
  client::usagelog::UsageLogServerLink link;
  link.sendLog = [](const std::wstring& line) { return client::requests::GetSessionAgencyComms().SendLog(line); };
  client::usagelog::SetUsageLogServerLink(std::move(link));
  if (client::usagelog::StartUsageLoggingThread() == nullptr) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Failed to start the usage-logging thread");
  }
  if (client::usagelog::StartSummaryEmailReport(GetRegistryHandler()) == nullptr) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Failed to start the summary-report thread");
  }
  // Time used is written down as it runs, so a killed client gives none back.
  client::settings::StartTimeUsageCheckpoints();
  // Made once and never freed, as the session's checks: it runs until exit
  // and finds no application after it.
  static CTimedCallbackRepeating* clockCheck = new CTimedCallbackRepeating(&SyncClockWhenDue, kClockCheckMs);
  clockCheck->Start();
  if (m_updateThread == nullptr) {
    auto* thread = new client::server::CUpdateThread(m_updateHost, client::server::ConfiguredUpdateCheckPeriodMs());
    if (thread->CreateThread(CREATE_SUSPENDED)) {
      thread->ResumeThread();
      m_updateThread = thread;
    } else {
      thread->Stop();
    }
  }
  if (!client::server::IsCobranded()) UIServicesProxy().ShowTipOfTheDay();
  // What an earlier version left in the install folder (a missing file or a
  // folder the member may not write is no error).
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(client::server::GetInstallDir()) / "VESPRO.EXE", ignored);
  AutoLogin();
  return true;
}

void CPCAppApp::AutoLogin() {
  // With windows the sequence runs from the loop, so that the start ends
  // (and the client can be stopped) while the login dialog waits for the
  // member.
  if (m_frame != nullptr) {
    UIServicesProxy().ShowLoginDialog(true);
    return;
  }
  if (RunLoginSequence(true, MakeLoginSequenceHost())) {
    Log().Log(kInfo, L"CPCAppApp::AutoLogin:%s logged in", client::settings::Session_GetUserName().c_str());
    return;
  }
  const auto failure = client::settings::Session_GetLastLoginFailure();
  Log().Log(kInfo, L"CPCAppApp::AutoLogin:nobody logged in%s%s", failure ? L": " : L"",
            failure ? failure->Message().c_str() : L"");
}

bool CPCAppApp::PromptInstallUpdate() {
  // Another thread of this client is asking already.
  if (!m_updateNotifyMutex.TryLock()) return false;
  const std::wstring text =
      BundleString(599, L"A new version of %s has been downloaded. Do you want to install it now?",
                   {client::server::GetShortProductName(m_bundle.get())});
  // Without a display the box's default answer, Yes, hands the update on.
  const bool install =
      AppMessageBox(text, platform::ui::MB_YESNO | platform::ui::MB_ICONQUESTION) == platform::ui::IDYES;
  m_updateNotifyMutex.Unlock();
  Log().Log(kInfo, install ? L"CPCAppApp::PromptInstallUpdate:a downloaded update is handed to the update service"
                           : L"CPCAppApp::PromptInstallUpdate:the member declined the downloaded update");
  return install;
}

bool CPCAppApp::StartDownloadUpdateThread(const std::wstring& version, const std::wstring& url,
                                          const std::wstring& md5, const std::wstring& folder,
                                          const std::wstring& fileName) {
  auto* thread = new client::server::CDownloadUpdateThread(m_updateHost, version, url, md5, folder, fileName);
  if (!thread->CreateThread(CREATE_SUSPENDED)) {
    thread->Stop();
    return false;
  }
  thread->ResumeThread();
  thread->StartWork();
  std::lock_guard lock(m_downloadLock);
  // An earlier download goes on by itself; only the latest is kept to be
  // stopped at exit.
  m_downloadThread = thread;
  return true;
}

int CPCAppApp::ExitInstance() {
  // The session ends while it can still be accounted, reported and told to
  // the core: later, neither the binding nor the web service's callers are
  // there, and the object it reports to is gone.
  if (client::settings::Session_Exists()) client::settings::Session_Logout();
  StopUserInterface();
  m_openers.reset();
  if (m_binding) m_binding->Stop();
  if (m_updateThread != nullptr) {
    m_updateThread->Stop();
    m_updateThread = nullptr;
  }
  {
    std::lock_guard lock(m_downloadLock);
    if (m_downloadThread != nullptr) m_downloadThread->Stop();
    m_downloadThread = nullptr;
  }
  client::requests::StopRequestServerThread();
  client::usagelog::StopSummaryEmailReport();
  // Writes the lines still queued to the day's file.
  client::usagelog::StopUsageLoggingThread();
  if (m_updateService) {
    client::settings::SetUpdateServiceRequests(nullptr);
    m_updateService->Stop();
    m_updateService.reset();
  }
  // The handler belongs to the library, which goes with the binding.
  client::settings::SetSettingsRegistryHandler(nullptr);
  if (m_binding) {
    if (!IsLSPMode()) m_binding->Stop();
    m_binding.reset();
  }
  // Nothing that runs later (a timer, a thread of a library) reaches this
  // object through a hook.
  client::settings::SetSessionHooks({});
  client::settings::SetUsageLogHooks({});
  client::requests::SetExtendedAppHooks({});
  client::settings::SetDataFileNoticeSink({});
  SetUISessionFacts({});
  // The queue that used the bridge has stopped.
  m_toastBridge.Free();
  Log().Log(kTrace, L"CPCAppApp::~CPCAppApp:Application stop");
  if (m_logOpen) Log().Close();
  return 0;
}

}  // namespace client::shell
