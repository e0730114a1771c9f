#include "platform/sysinfo/utc_offset.h"

#include <time.h>

#include <chrono>

namespace platform::sysinfo {

std::int32_t LocalUtcOffsetSeconds(std::int64_t unixSeconds) {
  tzset();
  const time_t when = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::int64_t UnixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace platform::sysinfo
