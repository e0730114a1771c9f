// Identity, stack and CPU use of the calling thread and process, in the
// 32-bit numbers that logs and thread messages carry.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace platform {

// The kernel's id of the calling thread (gettid), as a 32-bit number. Unique
// among the threads alive at one time; reused after a thread ends.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// CPU time the calling thread has used so far, in microseconds.
ULONGLONG GetCurrentThreadCpuTimeUs();

// The calling thread's stack, from its lowest address to just past its
// highest; false (nothing written) when the system does not say. Asked of
// the system at each call: a caller on a hot road keeps it per thread.
bool GetCurrentThreadStack(std::uintptr_t* low, std::uintptr_t* high);

}  // namespace platform
