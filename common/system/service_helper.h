// CServiceHelper: the state of the computer's services, and starting and
// stopping them, directly (platform/service/service_manager.h) or through the
// platform's module service (platform/qmx/qmx_control.h).
//
// Service names are the names the services are installed under. The helper
// keeps no state of its own; any thread may call it. StartServiceAndWait and
// StopServiceAndWait block for up to about 30 s (kServiceWaitLimitMs plus one
// sleep) and are not for a thread that must stay responsive. Failures are
// reported only through the results; nothing is logged.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/system/service_clock.h"
#include "platform/base/win_types.h"
#include "platform/service/service_manager.h"

namespace common::system {

inline constexpr ULONGLONG kServiceWaitLimitMs = 30000;

class CServiceHelper {
 public:
  using ManagerOpener = std::function<std::unique_ptr<platform::service::ServiceManager>()>;

  // The system's services and clock.
  CServiceHelper();
  // For tests: `openManager` is called for each operation in place of the
  // system's service manager, and `clock` (which must outlive the helper)
  // measures and sleeps.
  CServiceHelper(ManagerOpener openManager, ServiceClock* clock);
  ~CServiceHelper();

  // The service's current state (SERVICE_STOPPED 1 .. SERVICE_RUNNING 4, and
  // the platform's other values); 0 when the service manager, the service
  // or the query fails.
  DWORD QueryServiceState(std::wstring_view name) const;

  // True when the service runs or its start was accepted (without waiting
  // for it to run); false on failure or when 30 s passed first.
  bool StartServiceAndWait(std::wstring_view name) const;

  // True when the service has stopped; false on failure or when 30 s passed
  // first (the service may then still be stopping). Services that depend on
  // it are not stopped.
  bool StopServiceAndWait(std::wstring_view name) const;

  // Through the module service ("QmxControl" of "nrvqmxa.dll", found by the
  // platform-library loader with the program's own folder as the fall-back):
  // true when it reports the service running or accepts its start; false
  // when the library cannot be had (missing, unsigned), or the service or its
  // state cannot be, or the start is refused. Every object obtained is
  // released before the return.
  bool StartServiceThroughQmx(std::wstring_view name) const;

 private:
  std::unique_ptr<platform::service::Service> Open(std::wstring_view name) const;
  // A tenth of the wait hint, but 1000 ms at least and 10000 ms at most.
  static DWORD BoundedWait(DWORD waitHint);

  ManagerOpener m_openManager;
  ServiceClock* m_clock;
};

}  // namespace common::system
