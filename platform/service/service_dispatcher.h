// Runs a service program the way the platform's service controller runs a
// service process: the service's main function on a thread of its own, and
// the service's controls delivered to its handler on the dispatcher's thread
// (the thread that called Run) until the main function returns.
//
// Where controls come from on Linux:
//   SIGTERM, SIGINT   stop (1); systemd stops a unit with SIGTERM
//   SIGPWR            shutdown (5)
//   logons, logoffs   session change (14) with WTS_SESSION_LOGON or
//                     WTS_SESSION_LOGOFF and a WTSSESSION_NOTIFICATION
//                     carrying the logon session's number, from the logon
//                     session watch once a handler is registered
//   PostControl       anything, for tools and tests
// Controls that come before a handler is registered are dropped, as the
// controller drops them for a service that has not registered yet.
//
// Run blocks those signals in the calling thread before it starts the main
// function's thread, so that every thread the service starts inherits the
// mask and the signals reach the dispatcher alone. A program calls Run
// before it starts threads of its own.
//
// Reported states go to systemd (READY=1 at running, STOPPING=1 at stop
// pending) when systemd started the program and no root folder is set.
//
// Run returns only once the main function has returned, whatever state was
// reported before: a handler that reports "stopped" while the main function
// still stops the service must not let the process end half way.
#pragma once

#include <functional>
#include <string>

#include "platform/base/win_types.h"

namespace platform::service {

using ServiceMainFunction = void (*)(DWORD argumentCount, wchar_t** arguments);
// The handler's answer is the control's result (NO_ERROR, or
// ERROR_CALL_NOT_IMPLEMENTED for a control it does not take).
using ServiceHandlerFunction = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);

class ServiceDispatcher {
 public:
  // The process's one dispatcher.
  static ServiceDispatcher& Instance();

  // Runs `main` as the service `name` (its one argument is the name) and
  // returns once it has returned. False with `*error`: ERROR_INVALID_PARAMETER
  // for an empty name or no main function; ERROR_SERVICE_ALREADY_RUNNING
  // while a Run is under way; ERROR_NOT_ENOUGH_MEMORY or ERROR_GEN_FAILURE
  // when the thread or the signal descriptor cannot be made.
  bool Run(const std::wstring& name, ServiceMainFunction main, DWORD* error);

  // The handler of the running service `name`; false for another name or
  // outside Run.
  bool RegisterHandler(const std::wstring& name, ServiceHandlerFunction handler, void* context);

  // Records `state` as the service's current state; false for another name
  // or outside Run.
  bool ReportState(const std::wstring& name, DWORD state);

  // The last state reported during the current or last Run (0 before any).
  DWORD CurrentState() const;

  // Queues a control for the handler, as if it came from outside; false
  // outside Run. A session change carries `sessionId`.
  bool PostControl(DWORD control, DWORD eventType = 0, DWORD sessionId = 0);

  // Milliseconds between looks at the logon sessions where they cannot be
  // watched (tests shorten it); takes effect at the next Run.
  void SetSessionPollMs(DWORD ms);

 private:
  ServiceDispatcher() = default;
  struct State;
  State* state();
};

}  // namespace platform::service
