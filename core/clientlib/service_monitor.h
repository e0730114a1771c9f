// The service monitor: a worker that wakes once per period and, when the
// core has shown no sign of life for longer than that, asks the module
// service whether the core service and the firewall service run. Core down
// and firewall up: the client's service listener is told once, and the next
// report comes a period later at the earliest, so a core that cannot be
// started never makes the monitor spin.
//
// Signs of life are the successful requests on the core's request pipe and
// the core's questions on the listener pipe; both call RefreshCoreActivity,
// which needs no lock (the mark is one atomic 32-bit value).
//
// The tick count wraps at 2^32; all comparisons are unsigned differences.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "common/thread/mega_thread_win32.h"
#include "core/clientlib/nrvbkwcore.h"
#include "platform/base/win_types.h"

namespace core::clientlib {

// The module service's names of the two services, and the name the client's
// listener is given for the core.
inline constexpr const wchar_t* kCoreServiceQmxName = L"NrvBkwCore";
inline constexpr const wchar_t* kFirewallServiceQmxName = L"NrvFire";
inline constexpr const wchar_t* kCoreServiceReportName = L"nrvbkwcore";
inline constexpr DWORD kMinMonitorPeriodMs = 60000;

// Whether the module service reports `name` as running (state 4). The
// module-service library is loaded through the platform-library loader for
// each call; a library that cannot be loaded, or an unknown service, counts
// as not running.
bool IsServiceRunning(std::wstring_view name);

class CServiceMonitor final : public CMegaThreadWin32 {
 public:
  using TickSource = std::function<DWORD()>;
  using ServiceQuery = std::function<bool(std::wstring_view name)>;

  // A monitor with the system's tick count and the module service.
  CServiceMonitor(NrvBKWCore::IServiceListener* listener, DWORD periodMs);
  // The same with both sources replaced (tests).
  CServiceMonitor(NrvBKWCore::IServiceListener* listener, DWORD periodMs, TickSource tick, ServiceQuery isRunning);
  ~CServiceMonitor() override;

  // Starts the monitor's thread; false when it cannot be made.
  bool Start();
  // One check, as after each period's wait. Always true (keep running).
  bool OnTimer();
  // Sets the activity mark to the tick count now.
  void RefreshActivity();
  DWORD ActivityMark() const { return m_activityMark.load(); }
  DWORD PeriodMs() const { return m_periodMs; }

 protected:
  bool OnTimeout() override;

 private:
  NrvBKWCore::IServiceListener* const m_listener;
  const DWORD m_periodMs;
  TickSource m_tick;
  ServiceQuery m_isRunning;
  std::atomic<DWORD> m_activityMark{0};
};

// Makes a monitor the process's current one and starts it: false (nothing
// made, the current one kept) for a null listener or a period under
// kMinMonitorPeriodMs. A monitor is never stopped or freed; a new one only
// replaces the current one.
bool StartServiceMonitor(NrvBKWCore::IServiceListener* listener, DWORD periodMs);
// The current monitor, or null before one was started.
CServiceMonitor* CurrentServiceMonitor();
// Refreshes the current monitor's activity mark, when there is one.
void RefreshCoreActivity();

}  // namespace core::clientlib
