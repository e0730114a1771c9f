// The module service's control objects, as the platform library
// "nrvqmxa.dll" hands them out through its entry point for the interface
// "QmxControl" (common/loader/platform_library_loader.h).
//
// Objects are reference counted in the platform's way: whoever obtains one
// (from the entry point or from a Get... call) owns one reference and calls
// Release when done; the object goes with its last reference. The library
// stays loaded once loaded, so objects may outlive the loader's reference.
// No call throws.
#pragma once

#include "platform/base/win_types.h"

namespace platform::qmx {

inline constexpr const wchar_t* kQmxLibraryName = L"nrvqmxa.dll";
inline constexpr const char* kQmxControlInterface = "QmxControl";

// One service of the computer.
class IQmxService {
 public:
  // The service's current state (SERVICE_STOPPED .. SERVICE_PAUSED) into
  // `*state`; S_OK, or a failure with `*state` untouched.
  virtual HRESULT GetState(DWORD* state) = 0;
  // Asks the service to start with `argumentCount` arguments; S_OK when the
  // request was accepted (the service may still be starting), a failure when
  // the service runs already or cannot be started.
  virtual HRESULT Start(DWORD argumentCount, const wchar_t** arguments) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IQmxService() = default;
};

// The computer's services.
class IQmxServiceManager {
 public:
  // The installed service `name` into `*service` (S_OK); `flags` must be 0.
  // A failure, with `*service` null, when there is no such service.
  virtual HRESULT GetService(const wchar_t* name, DWORD flags, IQmxService** service) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IQmxServiceManager() = default;
};

// One entry of a service program's table: the service's name and its main
// function.
struct QmxServiceTableEntry {
  const wchar_t* serviceName;
  void (*serviceMain)(DWORD argumentCount, wchar_t** arguments);
};

// A service's control handler: (control, event type, event data, context)
// -> the control's result.
using QmxServiceHandler = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);

// The object of the interface "QmxControl".
class IQmxControl {
 public:
  // The service manager into `*manager` (S_OK); a failure, with `*manager`
  // null, when it cannot be reached.
  virtual HRESULT GetServiceManager(IQmxServiceManager** manager) = 0;
  virtual ULONG Release() = 0;

  // Runs the service `name` of `table` (`count` entries) in this process:
  // its main function on a thread of its own, its controls on the calling
  // thread (platform/service/service_dispatcher.h says where they come
  // from). Returns TRUE once the main function has returned; FALSE when the
  // dispatcher did not run, with the reason from GetLastError on this
  // thread (ERROR_SERVICE_NOT_IN_EXE when the table has no entry `name`).
  virtual BOOL RunServiceDispatcher(const QmxServiceTableEntry* table, DWORD count, const wchar_t* name) = 0;
  // Sets the control handler of the running service `name`; S_OK, or a
  // failure for a service that is not running in this process.
  virtual HRESULT RegisterServiceHandler(const wchar_t* name, QmxServiceHandler handler, void* context) = 0;
  // Reports the running service's state (SERVICE_* or the platform's other
  // state numbers, passed on as given); S_OK, or a failure as above.
  virtual HRESULT SetServiceState(const wchar_t* name, DWORD state) = 0;
  // The reason of this thread's last failed RunServiceDispatcher.
  virtual DWORD GetLastError() = 0;

 protected:
  ~IQmxControl() = default;
};

}  // namespace platform::qmx
