#include "platform/sysinfo/boot_clock.h"

#include <time.h>

namespace platform::sysinfo {

std::uint64_t BootClockSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec);
}

}  // namespace platform::sysinfo
