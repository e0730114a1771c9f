// The client program's application object, as far as the client runs
// without windows: the start-up and shut-down of ksd, the client state the
// core asks for, and the one binding to the core.
//
// Start-up: the switches, the provider-mode decision, the per-user
// execution mutex, the binding to the core (outside provider mode), the URL
// decision and its categoriser, the default filter settings, the client
// clock, the road to the update service, the request server (in provider
// mode), the usage-logging thread and the automatic login with the
// remembered login. The language, resource module, toast bridge, the
// user-interface queue and the windows come with the windows; notes go to
// the main log meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/requests/core_binding.h"
#include "client/settings/client_clock.h"
#include "client/shell/ksd/update_service_pipe.h"
#include "common/sync/user_named_mutex.h"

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

class CPCAppApp {
 public:
  CPCAppApp();
  ~CPCAppApp();
  CPCAppApp(const CPCAppApp&) = delete;
  CPCAppApp& operator=(const CPCAppApp&) = delete;

  // The start-up; false ends the program (ExitInstance still runs).
  bool InitInstance(std::wstring_view commandLine);
  // The shut-down; the exit code.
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
  ClientState GetClientState() const { return static_cast<ClientState>(m_clientState.load()); }
  // Stores the state and, outside provider mode, tells the core.
  void SetClientState(ClientState state);
  // True when the last start logged the user in by the remembered login.
  bool AutoLoggedIn() const { return m_autoLoggedIn.load(); }

  // The running application; null outside InitInstance..destruction.
  static CPCAppApp* Current();

 private:
  // Logs the user in with the remembered login, when there is one.
  void AutoLogin();

  AppSwitches m_switches;
  common::sync::UserNamedMutex m_executionMutex{"VESPRO_ExecutionMutex"};
  std::unique_ptr<client::requests::ParentalCtrlClientBinding> m_binding;
  std::shared_ptr<CUpdateServicePipeRequests> m_updateService;
  client::settings::ClientClock m_clock;
  std::atomic<std::int32_t> m_clientState{ClientState_LoggedOut};
  std::atomic<bool> m_autoLoggedIn{false};
  bool m_logOpen = false;
};

}  // namespace client::shell
