#include "core/service/main/core_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/loader/platform_library_loader.h"
#include "common/requestport/request_port_table.h"
#include "core/service/access/access_protection.h"
#include "core/service/access/logon_session_check.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/debuglog/core_journal.h"
#include "core/service/main/usage_log_days.h"
#include "core/service/plugin/pyrolith_plugin.h"
#include "core/service/requests/access_protection_steps.h"
#include "core/service/requests/service_interface.h"
#include "core/service/session/provider_mode.h"
#include "core/service/session/session_manager.h"
#include "platform/base/no_destructor.h"
#include "platform/filestore/data_folder_layout.h"
#include "platform/folders/known_folders.h"
#include "platform/folders/log_folder.h"
#include "platform/service/descriptor_limit.h"
#include "platform/sync/event.h"
#include "platform/text/codec.h"

namespace core::service {

namespace {

using platform::qmx::IQmxControl;

// Held from the entry until the service main ends.
std::atomic<IQmxControl*> g_control{nullptr};
// Set by the stop and shutdown controls; the service main waits for it.
// Auto-reset, made before the dispatcher runs and dropped after it returns.
std::atomic<platform::Event*> g_hServiceCtrlEvent{nullptr};
// The process's exit code once the dispatcher ran: 0, or kExitCannotFilter
// when the core stopped itself because it could not filter.
std::atomic<int> g_exitCode{0};

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Written only while the LogLevel value is set (the log checks it).
void LogStatusLine(std::wstring_view text) { CCoreDebugLog::CurrentOrDropping()->LogStatus(text); }

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string Hex(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

// The engine refused the point product because it cannot catch the users'
// connections, most likely because another core holds the redirect table. A
// core that went on would look healthy and filter nobody (and nobody at all
// once the other one stops), so it stops, and the process ends non-zero.
void StopBecauseTheEngineCannotFilter(std::int32_t result) {
  WriteStderr("NrvBkwCore - cannot filter: the firewall engine refused to intercept connections (0x" + Hex(result) +
              "); another filtering core may be running. Stopping.\n");
  CCoreDebugLog::CurrentOrDropping()->LogError(
      L"BkwCore - the firewall engine cannot intercept connections (another core running?); stopping",
      static_cast<DWORD>(result));
  g_exitCode = kExitCannotFilter;
  if (platform::Event* event = g_hServiceCtrlEvent.load()) event->Set();
}

// Ends the process when the stop outlasts its bound: every step of the stop
// is bounded, so this only catches a fault, and a core that hangs in its
// stop must not hold the machine's stop (the kernel removes the redirect
// table with the process).
class StopWatchdog {
 public:
  explicit StopWatchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock lock(m_lock);
          if (m_done.wait_for(lock, limit, [this] { return m_finished; })) return;
          WriteStderr("NrvBkwCore - the stop did not end within " + std::to_string(limit.count()) +
                      " s; ending the process\n");
          std::_Exit(kExitStopTimedOut);
        }) {}
  ~StopWatchdog() {
    {
      std::lock_guard guard(m_lock);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  std::mutex m_lock;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;  // last: starts once the fields above exist
};

// The limit reached is the debug log's; the journal hears of it only when
// it stays below the hard limit, which caps the connections relayed at once.
void RaiseDescriptorLimit() {
  const platform::service::DescriptorLimit limit = platform::service::RaiseDescriptorLimit();
  const std::string text = "NrvBkwCore - descriptor limit " + std::to_string(limit.soft) + " (hard " +
                           std::to_string(limit.hard) + ", was " + std::to_string(limit.before) + ")";
  if (limit.soft < limit.hard) WriteJournalLine(text + ": it could not be raised to the hard limit");
  CCoreDebugLog::CurrentOrDropping()->LogStatus(platform::text::Utf8ToWide(text));
}

CUsageLogDays& UsageLogDays() {
  static platform::NoDestructor<CUsageLogDays> days;
  return *days;
}

CProviderModeWatch& ProviderModeWatch() {
  static platform::NoDestructor<CProviderModeWatch> watch;
  return *watch;
}

void ReportState(DWORD state) {
  if (IQmxControl* control = g_control.load()) control->SetServiceState(kCoreServiceName, state);
}

void ReleaseControl() {
  if (IQmxControl* control = g_control.exchange(nullptr)) control->Release();
}

}  // namespace

int CoreServiceProcessMain() {
  // The service's own process protects the suite's files, keys and
  // processes; the service's start and stop and the request pipe's "ap"
  // requests reach it through the steps.
  static platform::NoDestructor<CAccessProtection> protection;
  SetAccessProtectionSteps({[] { protection->StartAccessProtection(); },
                            [] { protection->StopAccessProtection(); },
                            [](const platform::pipe::PeerCredentials& peer) { return AcceptStartAccessProtection(peer); },
                            [](const platform::pipe::PeerCredentials& peer) { return AcceptStopAccessProtection(peer); }});
  void* object = nullptr;
  if (common::loader::NotComDllGetInterface(platform::qmx::kQmxLibraryName, platform::qmx::kQmxControlInterface,
                                            &object, nullptr) != S_OK ||
      object == nullptr) {
    WriteStdout("NrvBkwCore - Error Creating MQmxControl\n");
    return 1;
  }
  return RunCoreService(static_cast<IQmxControl*>(object));
}

int RunCoreService(IQmxControl* control) {
  if (control == nullptr) {
    WriteStdout("NrvBkwCore - Error Creating MQmxControl\n");
    return 1;
  }
  g_control = control;
  auto event = std::make_unique<platform::Event>(platform::Event::Kind::Auto, false);
  g_hServiceCtrlEvent = event.get();

  const platform::qmx::QmxServiceTableEntry table[] = {{kCoreServiceName, &ServiceMain}, {nullptr, nullptr}};
  int exitCode = 0;
  if (!control->RunServiceDispatcher(table, 1, kCoreServiceName)) {
    const DWORD error = control->GetLastError();
    WriteStdout("NrvBkwCore - StartServiceCtrlDispatcher failed. GetLastError=" + std::to_string(error) + "\n");
    ReleaseControl();
    exitCode = static_cast<int>(error);
  }
  g_hServiceCtrlEvent = nullptr;
  event.reset();
  // The service main released the control object when it ran; a service
  // main that never ran leaves it here.
  ReleaseControl();
  if (exitCode == 0) exitCode = g_exitCode.exchange(0);
  return exitCode;
}

void ServiceMain(DWORD, wchar_t**) {
  IQmxControl* control = g_control.load();
  if (control == nullptr) {
    WriteStdout(platform::text::WideToUtf8(kCoreServiceName) + ": ERROR. NULL PTR\n");
    return;
  }
  control->RegisterServiceHandler(kCoreServiceName, &ServiceCtrlHandler, control);
  control->SetServiceState(kCoreServiceName, SERVICE_RUNNING);

  StartCore();

  for (;;) {
    LogStatusLine(L"BkwCore - ServiceMain Wait for Event");
    platform::Event* event = g_hServiceCtrlEvent.load();
    const DWORD waited = event != nullptr ? event->Wait(INFINITE) : WAIT_OBJECT_0;
    LogStatusLine(L"BkwCore - Event signalled");
    if (waited == WAIT_OBJECT_0) break;
  }

  LogStatusLine(L"BkwCore - calling bkwCore.Stop()");
  {
    StopWatchdog watchdog(kStopLimit);
    StopCore();
  }

  control->SetServiceState(kCoreServiceName, SERVICE_STOPPED);
  ReleaseControl();
}

DWORD ServiceCtrlHandler(DWORD control, DWORD eventType, void* eventData, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      ReportState(SERVICE_STOP_PENDING);
      platform::Event* event = g_hServiceCtrlEvent.load();
      if (event == nullptr) {
        LogStatusLine(L"BkwCore - g_hServiceCtrlEvent is NULL");
      } else {
        event->Set();
      }
      // The platform reports the thread's last error here; setting an event
      // cannot fail on this side, so the code is the success code.
      LogStatusLine(L"SERVICE_CONTROL_STOP : SetEvent(g_hServiceCtrlEvent) Error code - " +
                    std::to_wstring(event == nullptr ? ERROR_INVALID_HANDLE : ERROR_SUCCESS));
      ReportState(SERVICE_STOPPED);
      return ERROR_SUCCESS;
    }
    case SERVICE_CONTROL_PAUSE:
      ReportState(SERVICE_PAUSED);
      return ERROR_CALL_NOT_IMPLEMENTED;
    case SERVICE_CONTROL_CONTINUE:
      ReportState(SERVICE_RUNNING);
      return ERROR_CALL_NOT_IMPLEMENTED;
    case SERVICE_CONTROL_INTERROGATE:
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_SHUTDOWN:
      ReportState(4096);
      if (platform::Event* event = g_hServiceCtrlEvent.load()) event->Set();
      ReportState(4097);
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_SESSIONCHANGE:
      HandleSessionChange(eventType, eventData);
      return ERROR_SUCCESS;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void HandleSessionChange(DWORD eventType, void* eventData) {
  LogStatusLine(L"SERVICE_CONTROL_SESSIONCHANGE");
  const auto* notification = static_cast<const WTSSESSION_NOTIFICATION*>(eventData);
  if (notification == nullptr) return;
  // Before the start or after the stop there is no manager, and none is
  // made here; during the stop the manager is closed and makes nothing.
  if (eventType == WTS_SESSION_LOGON) {
    LogStatusLine(L"WTS_SESSION_LOGON");
    if (auto sessions = CSessionManager::Current()) sessions->OnSessionChange(notification->dwSessionId, true);
  } else if (eventType == WTS_SESSION_LOGOFF) {
    LogStatusLine(L"WTS_SESSION_LOGOFF");
    auto sessions = CSessionManager::Current();
    if (!sessions) return;
    sessions->OnSessionChange(notification->dwSessionId, false);
    // What a member's programs left running opened during her logon ends
    // with it: her new connections are refused from now on.
    if (auto plugin = CPyrolithPlugin::GetInstance()) {
      for (const std::wstring& sid : sessions->MembersWithoutLogon()) {
        plugin->KillConnections(sid);
        LogStatusLine(L"BkwCore - connections of a member without a logon ended: " + sid);
      }
    }
  }
}

void StartCore() {
  g_exitCode = 0;
  // Made before any other thread of the core runs; every later line reaches
  // it without making one.
  auto log = CCoreDebugLog::Create();
  if (IsCoreLogLevelSet()) {
    const std::wstring stars(45, L'*');
    log->LogStatus(stars);
    log->LogStatus(L"Kinshield filtering core service - debug log");
    log->LogStatus(L"This log holds request heads and posted data: keep it private.");
    log->LogStatus(L"Set LogLevel to 0 to stop logging.");
    log->LogStatus(stars);
  }
  // Every relayed connection holds descriptors: two sockets and more.
  RaiseDescriptorLimit();
  // Before any member's client runs: the data folder root's and sticky, the
  // folder of the members' own folders root's alone, and the shared log
  // folder the suite group's, which only that group may enter; whoever made
  // them, they are put right here.
  if (!platform::filestore::EnsureDataFolderLayout(platform::folders::DataFolder(), platform::folders::kSuiteGroup)) {
    log->LogError(L"BkwCore - the data folder could not be laid out", ERROR_ACCESS_DENIED);
  }
  // The request-port table, where each member's client stores her port:
  // only root can make its folder.
  if (!common::requestport::EnsureRequestPortFolder()) {
    log->LogError(L"BkwCore - the request-port table's folder could not be made", ERROR_ACCESS_DENIED);
  }
  // The day's usage log root's and the group's before any client writes to
  // it, and each new day's at its midnight.
  UsageLogDays().Start();
  if (auto sessions = CSessionManager::Create()) sessions->EnumerateLogonSessions();
  // Provider mode switched on or off while the core runs takes effect at
  // once.
  if (!ProviderModeWatch().Start([](bool on) {
        if (auto sessions = CSessionManager::Current()) {
          sessions->SetProviderMode(on, [] { return ProviderModeWatch().Stopping(); });
        }
      })) {
    log->LogError(L"BkwCore - provider mode is not watched: a switch takes effect at the next start", ERROR_ACCESS_DENIED);
  }
  // Without its request pipe the core still filters; Start has logged why.
  CServiceInterface::Start();
  CPyrolithPlugin::SetRefusedHandler(StopBecauseTheEngineCannotFilter);
  CPyrolithPlugin::Start();
  CurrentAccessProtectionSteps().start();
}

void StopCore() {
  ProviderModeWatch().Stop();
  UsageLogDays().Stop();
  CurrentAccessProtectionSteps().stop();
  // No connection may pass undecided while the engine still hands them over,
  // and no decision may wait for a client that does not answer: the
  // inspector resets from now on, then the clients' questions are
  // cancelled, so the callbacks still deciding return at once and the
  // plug-in's unregistration does not wait for them.
  if (auto plugin = CPyrolithPlugin::GetInstance()) plugin->Inspector().BeginStop();
  std::shared_ptr<CSessionManager> sessions = CSessionManager::Current();
  if (sessions) sessions->BeginStop();
  // After the clients' questions are cancelled, so that a request being
  // handled (a refresh asks the client) ends at once; the server thread is
  // joined here and no request runs past this line.
  CServiceInterface::Stop();
  CPyrolithPlugin::Stop();
  CPyrolithPlugin::SetRefusedHandler(nullptr);
  if (sessions) {
    sessions->DestroyAllSessions();
    sessions.reset();
  }
  CSessionManager::DestroyInstance();
  LogStatusLine(L"BkwCore - core service stopped");
  CCoreDebugLog::DestroyInstance();
}

}  // namespace core::service
