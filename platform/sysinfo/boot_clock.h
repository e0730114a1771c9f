// Seconds on the boot-time clock: it never steps with the wall clock and it
// keeps counting while the computer sleeps, so a time allowance measured on
// it neither stops nor jumps.
#pragma once

#include <cstdint>

namespace platform::sysinfo {

std::uint64_t BootClockSeconds();

}  // namespace platform::sysinfo
