// The local time zone's offset from UTC at a moment, as the C library's
// time-zone rules (TZ, /etc/localtime) give it, daylight saving included.
#pragma once

#include <cstdint>

namespace platform::sysinfo {

// Seconds east of UTC at `unixSeconds` (negative west of it); 0 when the
// local time cannot be computed. The TZ variable is read afresh at each call.
std::int32_t LocalUtcOffsetSeconds(std::int64_t unixSeconds);

// Seconds since 1970-01-01 00:00:00 UTC now.
std::int64_t UnixSecondsNow();

}  // namespace platform::sysinfo
