// The client program's application object, as far as the client runs
// without windows: the start-up and shut-down of ksd, the client state the
// core asks for, the one binding to the core, and the small state that the
// session, the extended commands and the login sequence share (the
// logged-out mark, the save-login flag, the pending start-screen login).
//
// Start-up: the switches, the provider-mode decision, the per-user
// execution mutex, the session's hooks, the binding to the core (outside
// provider mode), the language, the device identity, the resource bundle,
// the toast bridge, the user-interface request queue and the hidden main
// window on the calling thread (which then runs the user-interface
// dispatcher's loop: the time-allowance checks run on it), the URL decision and its
// categoriser, the default filter settings, the client clock, the road to
// the update service, the request server (in provider mode), the
// usage-logging, summary-report and update threads, and the automatic login
// with the remembered login. A failed step that the member must hear of
// shows a box (the log and standard error without a display).
//
// Shut-down ends the session first, while the core and the web service can
// still be told (its time is accounted and reported, its connections cut),
// then stops everything the start-up started and takes back every hook, so
// nothing reaches the object after it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/requests/core_binding.h"
#include "client/settings/login_failure.h"
#include "client/settings/client_clock.h"
#include "client/shell/ksd/headless_ui_services.h"
#include "client/shell/ksd/login_dialog.h"
#include "client/shell/ksd/login_sequence.h"
#include "client/shell/ksd/notices_windows.h"
#include "client/shell/ksd/main_frame.h"
#include "client/shell/ksd/system_tray.h"
#include "client/shell/ksd/resource_bundle_load.h"
#include "client/shell/ksd/toast_bridge_module.h"
#include "client/shell/ksd/update_road_host.h"
#include "client/shell/ksd/update_service_pipe.h"
#include "common/sync/user_named_mutex.h"
#include "platform/base/win_types.h"
#include "platform/thread/task_pool.h"
#include "platform/ui/gtk/resume_watch.h"

namespace client::server {
class CDownloadUpdateThread;
class CUpdateThread;
}  // namespace client::server

namespace client::shell {

enum ClientState : std::int32_t {
  ClientState_LoggedOut = 65537,
  ClientState_LoginWindow = 65539,
  ClientState_LoggedIn = 65540,
  ClientState_Disabled = 65541,
  ClientState_NoFilterAccess = 65542,
};

struct AppSwitches {
  bool installOnly = false;        // "-instonly"
  bool silentInstallOnly = false;  // "-silentinstonly"
  bool noComms = false;            // "-nocomms"
};

// The switch the command line begins with (compared without case over the
// switch's length); at most one counts.
AppSwitches ParseAppSwitches(std::wstring_view commandLine);

// Main-window commands the hidden window carries out: filtering switched
// back on (the core protects the product again), and the parent's disable.
inline constexpr UINT kCommandEnableFiltering = 32806;
inline constexpr UINT kCommandDisableFiltering = 32831;

class CPCAppApp {
 public:
  // `loader` finds the core client library (the platform's loader, which
  // checks its signature; tests give their own).
  explicit CPCAppApp(client::requests::CoreInterfaceLoader loader = client::requests::PlatformCoreInterfaceLoader());
  ~CPCAppApp();
  CPCAppApp(const CPCAppApp&) = delete;
  CPCAppApp& operator=(const CPCAppApp&) = delete;

  // The start-up, on the thread that then runs the message loop; false ends
  // the program (ExitInstance still runs).
  bool InitInstance(std::wstring_view commandLine);
  // The shut-down, on the same thread; the exit code.
  int ExitInstance();

  // Provider mode: the value "1" under HKLM "SOFTWARE\Brackwater\GUID" can
  // be read. Read on every call.
  static bool IsLSPMode();
  // True for root (this system's LocalSystem) and when the user cannot be
  // named.
  static bool IsRunningAsServiceAccount();

  // The binding, made on first use; outside provider mode it is started,
  // and a failed start gives null (the next call tries again).
  client::requests::ParentalCtrlClientBinding* GetParentalCtrlClient();
  // The core's writer of the product's HKLM values; null in provider mode.
  NrvBKWCore::IRegistryHandler* GetRegistryHandler();
  ClientState GetClientState() const { return static_cast<ClientState>(m_clientState.load()); }
  // Stores the state and, outside provider mode, tells the core.
  void SetClientState(ClientState state);
  // Set by a logout, cleared when a session starts.
  bool IsMarkedLoggedOut() const { return m_markedLoggedOut.load(); }
  // The remember choice of the last session.
  bool IsSaveLoginOn() const { return m_saveLogin.load(); }
  // The logged-in session's remember choice; the last session's while
  // nobody is logged in (what the tray and "PX:queryautologin" read).
  bool SessionSavesLogin() const;
  std::optional<PendingLogin> GetPendingLogin() const;
  void SetPendingLogin(PendingLogin login);
  // The login dialog was cancelled: "PX:login" is refused until a session
  // starts.
  void MarkLoginDeclined() { m_markedLoggedOut.store(true); }
  // The login sequence (UIServices::ShowLoginDialog), with the login dialog
  // where there are windows. On the user-interface thread its logins run
  // beside the loop. True when somebody logged in.
  bool RunLoginSequenceWithWindows(bool automatic);
  // What the notices and the login-failure windows reach.
  NoticesHost MakeNoticesHost();
  // The login-failure window's choice (UIServices::ShowLoginFailure): 1 at
  // once while a start-screen login is pending. Any thread.
  int ShowLoginFailure(const client::settings::CLoginException& failure, bool exportControl);
  // The filters reload the user's data: the socket filters in provider
  // mode, else the core.
  void RefreshFilters();
  // Runs a main-window command (kCommand...); false for one it does not know.
  bool RunCommand(UINT command);

  // The update road: one prompt at a time (the update-notice mutex); the
  // download thread of the latest offer.
  bool PromptInstallUpdate();
  bool StartDownloadUpdateThread(const std::wstring& version, const std::wstring& url, const std::wstring& md5,
                                 const std::wstring& folder, const std::wstring& fileName);
  std::uint32_t ClientClock() { return m_clock.Get(); }
  // Sets the client clock from the web service's time; once a day the
  // running clock is set again.
  void SyncClientClock();
  void SyncClientClockWhenDue();

  // How the start-up loads the resource bundle (tests count its rounds);
  // set before InitInstance.
  void SetBundleLoadHooks(BundleLoadHooks hooks) { m_bundleHooks = std::move(hooks); }
  // The showing half of the requests that this application installs.
  HeadlessUIServices& UIServices() { return m_uiServices; }
  // The main window; null without a display.
  CMainFrame* MainFrame() { return m_frame.get(); }
  // The tray icon; null without a display.
  CSystemTray* Tray() { return m_tray.get(); }
  // Opens a web address with the member's browser, started by the core as
  // the member without the suite's group; false when it was not handed on.
  bool OpenInDesktop(const std::wstring& url);
  // Starts an HTML view's process with its channel: through the
  // core while this client holds the suite's group (what it starts itself
  // would inherit it), else itself. False when it could not be asked;
  // `refused` is posted to the user-interface thread when the core refuses.
  bool StartPageView(platform::ui::ViewStartRequest request);
  // The session's mutex, which the session start holds while it logs in:
  // waits without limit and marks it held; released when held; and a wait
  // of at most `ms` for a holder to end, releasing it then (the tray menu's
  // wait, kTraySessionWaitMs).
  bool WaitSessionMutex() { return m_sessionMutex.Lock(); }
  void ReleaseSessionMutex() { m_sessionMutex.Unlock(); }
  void ReleaseSessionMutexWithin(DWORD ms) { m_sessionMutex.WaitAndUnlock(ms); }

  // The running application; null outside InitInstance..destruction.
  static CPCAppApp* Current();

 private:
  void SetHooks();
  // Runs `request` (which waits for the core) on the client's thread for
  // such requests; false when it could not be queued.
  bool PostToCore(std::function<void()> request);
  bool StartUserInterface();
  // Start-up steps that end the start with a log line and a box.
  bool CheckLanguage();
  bool LoadBundleAndToasts();
  void StopUserInterface();
  // Logs the user in with the remembered login, when there is one.
  void AutoLogin();
  LoginSequenceHost MakeLoginSequenceHost();
  LoginDialogHost MakeLoginDialogHost();
  MainFrameHost MakeMainFrameHost();
  LRESULT OnMainWindowMessage(UINT message, WPARAM wParam);

  AppSwitches m_switches;
  client::requests::CoreInterfaceLoader m_loader;
  common::sync::UserNamedMutex m_executionMutex{"VESPRO_ExecutionMutex"};
  common::sync::UserNamedMutex m_updateNotifyMutex{"VESPRO_UpdateNotifyMutex"};
  std::unique_ptr<client::requests::ParentalCtrlClientBinding> m_binding;
  std::shared_ptr<CUpdateServicePipeRequests> m_updateService;
  client::settings::ClientClock m_clock;
  HeadlessUIServices m_uiServices{*this};
  KsdUpdateRoadHost m_updateHost{*this};
  HWND m_mainWindow = nullptr;
  std::unique_ptr<CSystemTray> m_tray;
  std::unique_ptr<CMainFrame> m_frame;
  std::unique_ptr<platform::ui::ResumeWatch> m_resumeWatch;
  // Asks the core to open addresses, one at a time.
  std::unique_ptr<platform::TaskPool> m_openers;
  common::sync::UserNamedMutex m_sessionMutex{common::sync::kSessionMutexName};
  server::CUpdateThread* m_updateThread = nullptr;
  std::mutex m_downloadLock;
  server::CDownloadUpdateThread* m_downloadThread = nullptr;
  std::atomic<std::int32_t> m_clientState{ClientState_LoggedOut};
  std::atomic<bool> m_markedLoggedOut{false};
  std::atomic<bool> m_saveLogin{false};
  mutable std::mutex m_pendingLock;
  std::optional<PendingLogin> m_pendingLogin;
  bool m_logOpen = false;
  BundleLoadHooks m_bundleHooks;
  std::shared_ptr<const platform::resources::ResourceModule> m_bundle;
  ToastBridgeModule m_toastBridge;
};

}  // namespace client::shell
