// The millisecond clock that periods and time-outs are measured with, and
// the plain sleep.
#pragma once

#include "platform/base/win_types.h"

namespace platform {

// Milliseconds of a monotonic clock that does not jump with the wall clock.
// The 32-bit form wraps to 0 after about 49.7 days; compare ticks by
// unsigned subtraction (now - then), never by "<".
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Sleeps at least `ms` milliseconds (INFINITE: for ever). Sleep(0) gives up
// the rest of the time slice.
void Sleep(DWORD ms);

}  // namespace platform
