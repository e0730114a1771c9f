// An object that owns a thread and is destroyed while that thread still runs
// is its owner's fault: the thread may go on using the freed object. The
// bases of the suite's threads (CWinThread, CMegaThreadWin32, Thread) report
// it from their destructors; the classes built on them stop and join their
// thread in their own destructors, so a report names a class that does not.
#pragma once

#include "platform/base/win_types.h"

namespace platform {

// Receives every report. `className` is the base that found the thread
// running, `threadId` that thread.
using ThreadLeftRunningHandler = void (*)(const char* className, DWORD threadId);

// Installs the handler of every later report and answers the one it
// replaces; null restores the default, which writes a debug line
// (OutputDebugString). Test programs install one that fails the running
// test. Any thread.
ThreadLeftRunningHandler SetThreadLeftRunningHandler(ThreadLeftRunningHandler handler);

// Hands the report to the installed handler.
void ReportThreadLeftRunning(const char* className, DWORD threadId);

}  // namespace platform
