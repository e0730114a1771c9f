// The filtering core's service process: the entry that hands the process to
// the module service's dispatcher, the service main that starts the core's
// long-lived objects and waits for the stop, the control handler, and the
// order in which those objects are started and stopped.
//
// Start, in this order: the debug log (made here, before any other thread
// of the core runs) and its banner when logging is on, the descriptor limit
// raised, the session manager with a session for every current logon, the
// request pipe "BKWCore_Filter", the firewall plug-in (registration with the
// engine on its own thread), access protection. When the
// engine refuses the point product because it cannot intercept the users'
// connections, the core stops itself and the process ends with
// kExitCannotFilter. Stop: access protection is released, the inspector
// resets every connection from then on, the clients' questions are
// cancelled, the request pipe stops, the plug-in goes (unregistration,
// stream inspector and connection records freed), then every session and
// filter, the debug log last. No step waits for a client.
//
// Threads: the entry's thread runs the dispatcher, which calls the control
// handler; the service main runs on a thread of the dispatcher's.
#pragma once

#include <chrono>

#include "platform/base/win_types.h"
#include "platform/qmx/qmx_control.h"

namespace core::service {

inline constexpr const wchar_t* kCoreServiceName = L"nrvbkwcore";
// The exit code of a core that stopped itself because the firewall engine
// cannot intercept the users' connections (another core holds them).
inline constexpr int kExitCannotFilter = 3;
// The service's stop takes a few seconds at most; past this bound the
// process ends at once with kExitStopTimedOut (below systemd's stop timeout).
inline constexpr std::chrono::seconds kStopLimit{20};
inline constexpr int kExitStopTimedOut = 4;

// The program's entry: obtains the module service's control object through
// the platform-library loader and runs the dispatcher. The exit code: 0 when
// the service ran, 1 when the module service cannot be had, the dispatcher's
// error when it did not run, kExitCannotFilter when the core stopped itself
// because it could not filter.
int CoreServiceProcessMain();

// As CoreServiceProcessMain with the control object given (one reference,
// which the process keeps until the service main ends).
int RunCoreService(platform::qmx::IQmxControl* control);

// Called by the dispatcher.
void ServiceMain(DWORD argumentCount, wchar_t** arguments);
DWORD ServiceCtrlHandler(DWORD control, DWORD eventType, void* eventData, void* context);
void HandleSessionChange(DWORD eventType, void* eventData);

// The two halves of the service's run, on the service main's thread.
void StartCore();
void StopCore();

}  // namespace core::service
