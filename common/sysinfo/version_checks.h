// The running system's version in the terms the suite's programs ask about
// (the Windows version numbers 5.1, 6.0 and 6.1), and the version a library
// reports about itself.
//
// How a Linux system maps to those numbers: the version comes from the
// running kernel (uname); the distribution's name (os-release) only describes
// it.
//   - kernel 2.6 or later: 6.1. Such a system has everything the 6.1 checks
//     stand for (the full-size notification-icon record) and, like 6.1, no
//     full-screen start screen;
//   - an older kernel: 5.0, below every check;
//   - a kernel version that cannot be read: 0.0, so every check answers false,
//     as the system's own check does when it fails.
// A higher major version passes whatever the minor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/sysinfo/kernel_version.h"

namespace common::sysinfo {

struct SystemVersion {
  DWORD major = 0;
  DWORD minor = 0;
  std::wstring name;           // the distribution's name, or "Linux"
  std::wstring kernelRelease;  // as uname reports it; empty when unreadable
};

// The version number that stands for a kernel (see above).
SystemVersion MapKernelToSystemVersion(const std::optional<platform::sysinfo::KernelVersion>& kernel);

// The running system, read afresh on every call.
SystemVersion GetSystemVersion();

// major.minor of `running` is at least major.minor.
bool IsVersionOrLater(const SystemVersion& running, DWORD major, DWORD minor);

bool IsWindows7OrLater();      // 6.1 or later
bool IsWindowsVistaOrLater();  // 6.0 or later
bool IsWindowsXPOrLater();     // 5.1 or later

// The library's version as major * 65536 + the low 16 bits of minor, from its
// exported "DllGetVersion"; 0 when the library cannot be loaded, has no such
// export or the call fails.
DWORD GetDllVersion(std::wstring_view libraryFileName);

}  // namespace common::sysinfo
