#include "core/clientlib/service_monitor.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/loader/platform_library_loader.h"
#include "core/service/debuglog/core_debug_log.h"
#include "platform/base/ref_ptr.h"
#include "platform/qmx/qmx_control.h"
#include "platform/thread/tick_count.h"

namespace core::clientlib {
namespace {

constexpr DWORD kServiceRunning = 4;

std::atomic<CServiceMonitor*> g_currentMonitor{nullptr};

// Every monitor ever started stays reachable here: none is freed, since
// the client may still hold on to its listener's thread.
std::vector<CServiceMonitor*>& AllMonitors() {
  static auto* monitors = new std::vector<CServiceMonitor*>;
  return *monitors;
}
std::mutex g_monitorsLock;

}  // namespace

bool IsServiceRunning(std::wstring_view name) {
  using namespace platform::qmx;
  void* object = nullptr;
  if (common::loader::NotComDllGetInterface(kQmxLibraryName, kQmxControlInterface, &object, nullptr) != 0 ||
      object == nullptr) {
    return false;
  }
  const platform::RefPtr<IQmxControl> control(static_cast<IQmxControl*>(object));
  platform::RefPtr<IQmxServiceManager> manager;
  if (control->GetServiceManager(manager.Receive()) != S_OK || !manager) return false;
  platform::RefPtr<IQmxService> service;
  const std::wstring serviceName(name);
  if (manager->GetService(serviceName.c_str(), 0, service.Receive()) != S_OK || !service) return false;
  DWORD state = 0;
  return service->GetState(&state) == S_OK && state == kServiceRunning;
}

CServiceMonitor::CServiceMonitor(NrvBKWCore::IServiceListener* listener, DWORD periodMs)
    : CServiceMonitor(listener, periodMs, [] { return platform::GetTickCount(); },
                      [](std::wstring_view name) { return IsServiceRunning(name); }) {}

CServiceMonitor::CServiceMonitor(NrvBKWCore::IServiceListener* listener, DWORD periodMs, TickSource tick,
                                 ServiceQuery isRunning)
    : CMegaThreadWin32(static_cast<LONG>(periodMs)),
      m_listener(listener),
      m_periodMs(periodMs),
      m_tick(std::move(tick)),
      m_isRunning(std::move(isRunning)) {}

CServiceMonitor::~CServiceMonitor() { Stop(); }

bool CServiceMonitor::Start() { return StartWin32Thread(); }

bool CServiceMonitor::OnTimeout() { return OnTimer(); }

void CServiceMonitor::RefreshActivity() { m_activityMark.store(m_tick()); }

bool CServiceMonitor::OnTimer() {
  const DWORD sinceActivity = static_cast<DWORD>(m_tick() - m_activityMark.load());
  if (sinceActivity <= m_periodMs) return true;
  if (m_isRunning(kCoreServiceQmxName)) return true;
  if (!m_isRunning(kFirewallServiceQmxName)) return true;
  service::CCoreDebugLog::CurrentOrDropping()->LogStatus(
      L"Service monitor: the core service is not running while the firewall service is; telling the client");
  // Only the client can have the service started (a user may not start a
  // system service); whatever it manages, the monitor asks again only a
  // period later.
  if (!m_listener->QMXServiceNotRunning(kCoreServiceReportName)) {
    service::CCoreDebugLog::CurrentOrDropping()->LogStatus(
        L"Service monitor: the client could not have the core service started; next check in " +
        std::to_wstring(m_periodMs) + L" ms");
  }
  // The next report a period from now at the earliest, whatever the
  // listener managed to do.
  RefreshActivity();
  return true;
}

bool StartServiceMonitor(NrvBKWCore::IServiceListener* listener, DWORD periodMs) {
  if (listener == nullptr || periodMs < kMinMonitorPeriodMs) return false;
  auto* monitor = new CServiceMonitor(listener, periodMs);
  {
    std::lock_guard<std::mutex> hold(g_monitorsLock);
    AllMonitors().push_back(monitor);
  }
  g_currentMonitor.store(monitor);
  if (!monitor->Start()) {
    service::CCoreDebugLog::CurrentOrDropping()->LogStatus(L"Service monitor: its thread could not be made");
  }
  return true;
}

CServiceMonitor* CurrentServiceMonitor() { return g_currentMonitor.load(); }

void RefreshCoreActivity() {
  if (CServiceMonitor* monitor = g_currentMonitor.load()) monitor->RefreshActivity();
}

}  // namespace core::clientlib
