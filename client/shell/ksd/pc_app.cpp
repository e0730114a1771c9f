#include "client/shell/ksd/pc_app.h"

#include <chrono>
#include <cwctype>

#include "client/requests/extended_app_hooks.h"
#include "client/requests/im_session_monitors.h"
#include "client/requests/request_server.h"
#include "client/requests/session_agency.h"
#include "client/requests/url_decision.h"
#include "client/settings/data_file_check.h"
#include "client/settings/session_hooks.h"
#include "client/settings/update_service_requests.h"
#include "client/settings/user_filter_settings.h"
#include "client/shell/ksd/remembered_login.h"
#include "client/usagelog/summary_report_thread.h"
#include "client/usagelog/usage_logging_thread.h"
#include "common/log/lw_logger.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"

namespace client::shell {
namespace {

constexpr DWORD kTrace = 1;
constexpr DWORD kInfo = 2;
constexpr DWORD kError = 8;

CPCAppApp* g_current = nullptr;

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  }
  return true;
}

std::uint32_t SecondsSince1970() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

common::log::LWLogger& Log() { return common::log::LWLogger::Instance(); }

}  // namespace

AppSwitches ParseAppSwitches(std::wstring_view commandLine) {
  AppSwitches switches;
  if (StartsWithNoCase(commandLine, L"-instonly")) switches.installOnly = true;
  else if (StartsWithNoCase(commandLine, L"-silentinstonly")) switches.silentInstallOnly = true;
  else if (StartsWithNoCase(commandLine, L"-nocomms")) switches.noComms = true;
  return switches;
}

CPCAppApp::CPCAppApp() { g_current = this; }

CPCAppApp::~CPCAppApp() {
  // After ExitInstance has stopped the threads that feed the monitors.
  client::requests::im::DeleteAllProtocolStates();
  client::settings::FreeFilterSettings();
  if (g_current == this) g_current = nullptr;
}

CPCAppApp* CPCAppApp::Current() { return g_current; }

bool CPCAppApp::IsLSPMode() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool present = RegQueryValueExW(key, L"1", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return present;
}

bool CPCAppApp::IsRunningAsServiceAccount() {
  const std::uint32_t uid = platform::folders::CurrentUid();
  return uid == 0 || platform::folders::UserName(uid).empty();
}

client::requests::ParentalCtrlClientBinding* CPCAppApp::GetParentalCtrlClient() {
  if (!m_binding) {
    auto binding = std::make_unique<client::requests::ParentalCtrlClientBinding>(
        client::requests::SessionRequestHandlers());
    if (!IsLSPMode() && !binding->Start()) return nullptr;
    m_binding = std::move(binding);
  }
  return m_binding.get();
}

void CPCAppApp::SetClientState(ClientState state) {
  m_clientState.store(state);
  if (IsLSPMode()) return;
  if (auto* binding = GetParentalCtrlClient()) {
    binding->UpdateClientState(static_cast<std::uint64_t>(static_cast<std::int64_t>(state)));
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

  // The core's questions may come as soon as the binding stands, so every
  // answer's road is laid before it.
  client::settings::SessionHooks hooks;
  hooks.clientClock = [this] { return m_clock.Get(); };
  hooks.showNote = [](const std::wstring& title, const std::wstring& text) {
    Log().Log(kInfo, L"CPCAppApp::ShowNote:%s: %s", title.c_str(), text.c_str());
  };
  client::settings::SetSessionHooks(std::move(hooks));
  client::requests::ExtendedAppHooks appHooks;
  appHooks.clientState = [this] { return static_cast<int>(GetClientState()); };
  appHooks.isSaveLoginOn = [this] { return AutoLoggedIn(); };
  appHooks.isSocketFilterMode = [] { return IsLSPMode(); };
  client::requests::SetExtendedAppHooks(std::move(appHooks));
  client::requests::InstallUrlDecision();
  client::requests::InstallSessionCategorizer();
  m_clock.Set(SecondsSince1970());

  if (!lspMode && GetParentalCtrlClient() == nullptr) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Failed to connect to filtering service");
    return false;
  }
  if (m_switches.installOnly || m_switches.silentInstallOnly) return false;
  // The product's HKLM values are written by the core on the client's
  // behalf while it is bound; in provider mode there is no binding and the
  // writers write themselves.
  client::settings::SetSettingsRegistryHandler(m_binding ? m_binding->GetRegistryHandler() : nullptr);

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
  if (client::usagelog::StartSummaryEmailReport() == nullptr) {
    Log().Log(kError, L"CPCAppApp::InitInstance:Failed to start the summary-report thread");
  }
  AutoLogin();
  return true;
}

void CPCAppApp::AutoLogin() {
  std::wstring user;
  std::wstring why;
  switch (LoginWithRememberedProfile(user, why)) {
    case RememberedLogin::NothingRemembered:
      Log().Log(kInfo, L"CPCAppApp::AutoLogin:no remembered login");
      SetClientState(ClientState_LoggedOut);
      return;
    case RememberedLogin::Refused:
      Log().Log(kError, L"CPCAppApp::AutoLogin:login of %s failed: %s", user.c_str(), why.c_str());
      SetClientState(ClientState_LoggedOut);
      return;
    case RememberedLogin::LoggedIn:
      break;
  }
  Log().Log(kInfo, L"CPCAppApp::AutoLogin:%s logged in", user.c_str());
  m_autoLoggedIn.store(true);
  SetClientState(ClientState_LoggedIn);
  if (m_binding) m_binding->RefreshUserData();
}

int CPCAppApp::ExitInstance() {
  if (m_binding) m_binding->Stop();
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
  Log().Log(kTrace, L"CPCAppApp::~CPCAppApp:Application stop");
  if (m_logOpen) Log().Close();
  return 0;
}

}  // namespace client::shell
