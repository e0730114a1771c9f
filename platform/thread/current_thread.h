// Identity and CPU use of the calling thread and process, in the 32-bit
// numbers that logs and thread messages carry.
#pragma once

#include "platform/base/win_types.h"

namespace platform {

// The kernel's id of the calling thread (gettid), as a 32-bit number. Unique
// among the threads alive at one time; reused after a thread ends.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// CPU time the calling thread has used so far, in microseconds.
ULONGLONG GetCurrentThreadCpuTimeUs();

}  // namespace platform
