// The system's services as the suite controls them: open a service by name,
// read its state, ask it to start or to stop. The states are the platform's
// numbers (SERVICE_STOPPED 1, SERVICE_START_PENDING 2, SERVICE_STOP_PENDING
// 3, SERVICE_RUNNING 4).
//
// Two kinds of services answer here:
// - A service configured under HKEY_LOCAL_MACHINE kServicesKey\<name> with
//   the value "ImagePath" (REG_SZ or REG_EXPAND_SZ, nothing expanded: the
//   absolute path of the program, no arguments) and optionally "Arguments"
//   (REG_MULTI_SZ) runs from a pid file: see pid_file_service.h.
// - Any other name is the systemd unit "<name>.service", reached over the
//   system bus, where systemd is the init system and the folders have no
//   root of their own (a suite under a scratch root never reaches the real
//   machine's units).
//
// Neither systemd nor a pid file knows a wait hint; a service that is not
// stopped reports kPendingWaitHintMs while a start or stop is under way and
// 0 otherwise, so that waiting callers look again once a second.
//
// Whether a caller may start or stop a service is the system's decision
// (systemd's policy, the pid file folder's permissions); a refusal is a
// failed call. Objects are used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::service {

inline constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services";
inline constexpr const wchar_t* kImagePathValue = L"ImagePath";
inline constexpr const wchar_t* kArgumentsValue = L"Arguments";
inline constexpr DWORD kPendingWaitHintMs = 1000;
// The longest service name, as on the platform.
inline constexpr std::size_t kMaxServiceNameChars = 256;

struct ServiceStatus {
  DWORD currentState = 0;
  DWORD waitHint = 0;  // milliseconds
};

class Service {
 public:
  virtual ~Service() = default;
  // The current status; false when it cannot be learned.
  virtual bool QueryStatus(ServiceStatus* status) = 0;
  // Asks the service to start; true when the request was accepted (the
  // service may still be starting). False when it runs already or the start
  // cannot be requested.
  virtual bool Start() = 0;
  // Asks the service to stop and fills `status` with its status after the
  // request; false when it is not running or the request fails. Services
  // that depend on it are left alone.
  virtual bool Stop(ServiceStatus* status) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The installed service of that name; null when there is none or the name
  // is not a valid service name.
  virtual std::unique_ptr<Service> OpenService(std::wstring_view name) = 0;
};

// The system's service manager. Always one: where systemd is to be asked but
// the system bus cannot be reached, only the pid-file services open.
std::unique_ptr<ServiceManager> OpenServiceManager();

// True for 1 to kMaxServiceNameChars printable characters without '/' or
// '\', other than "." and "..": a name that can be a file name and a registry
// key name of its own.
bool IsValidServiceName(std::wstring_view name);

}  // namespace platform::service
