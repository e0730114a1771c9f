// The running kernel's version, as uname reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::sysinfo {

struct KernelVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string release;  // as reported: "6.1.0-18-amd64"
};

// "major[.minor[.patch]]" followed by anything; nothing when the text does not
// begin with a number or a number is out of range.
std::optional<KernelVersion> ParseKernelRelease(std::string_view release);

// The running kernel's version; nothing when uname fails.
std::optional<KernelVersion> ReadKernelVersion();

}  // namespace platform::sysinfo
