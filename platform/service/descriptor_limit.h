// The process's limit on open descriptors. A service that relays many
// connections at once needs far more than the soft limit a process starts
// with (often 1024), and the kernel lets a process raise its soft limit up to
// its hard limit without any privilege.
#pragma once

#include <cstdint>

namespace platform::service {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t soft = 0;    // the soft limit now
  std::uint64_t hard = 0;    // the hard limit (the kernel's largest for "unlimited")
};

// Raises the soft RLIMIT_NOFILE to the hard limit, or as close below it as
// the kernel takes (an unlimited hard limit counts as fs.nr_open); never
// lowers it. The limits before and after; all zero when they cannot be read.
DescriptorLimit RaiseDescriptorLimit();

}  // namespace platform::service
