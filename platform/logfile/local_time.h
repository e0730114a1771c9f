// The wall-clock time in the local time zone, as log lines show it.
#pragma once

#include "platform/base/win_types.h"

namespace platform {

// The current local date and time, to the millisecond.
void GetLocalTime(SYSTEMTIME* time);

}  // namespace platform
