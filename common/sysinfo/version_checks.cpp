#include "common/sysinfo/version_checks.h"

#include "platform/sysinfo/library_version.h"
#include "platform/sysinfo/os_release.h"
#include "platform/text/codec.h"

namespace common::sysinfo {

SystemVersion MapKernelToSystemVersion(const std::optional<platform::sysinfo::KernelVersion>& kernel) {
  SystemVersion version;
  if (!kernel) return version;
  version.kernelRelease = platform::text::Utf8ToWide(kernel->release);
  const bool modern = kernel->major > 2 || (kernel->major == 2 && kernel->minor >= 6);
  version.major = modern ? 6 : 5;
  version.minor = modern ? 1 : 0;
  return version;
}

SystemVersion GetSystemVersion() {
  SystemVersion version = MapKernelToSystemVersion(platform::sysinfo::ReadKernelVersion());
  version.name = L"Linux";
  if (const auto release = platform::sysinfo::ReadOsRelease()) {
    if (!release->prettyName.empty()) {
      version.name = platform::text::Utf8ToWide(release->prettyName);
    } else if (!release->name.empty()) {
      version.name = platform::text::Utf8ToWide(release->name);
    }
  }
  return version;
}

bool IsVersionOrLater(const SystemVersion& running, DWORD major, DWORD minor) {
  if (running.major != major) return running.major > major;
  return running.minor >= minor;
}

namespace {

SystemVersion RunningVersion() { return MapKernelToSystemVersion(platform::sysinfo::ReadKernelVersion()); }

}  // namespace

bool IsWindows7OrLater() { return IsVersionOrLater(RunningVersion(), 6, 1); }

bool IsWindowsVistaOrLater() { return IsVersionOrLater(RunningVersion(), 6, 0); }

bool IsWindowsXPOrLater() { return IsVersionOrLater(RunningVersion(), 5, 1); }

DWORD GetDllVersion(std::wstring_view libraryFileName) {
  DLLVERSIONINFO info{};
  if (!platform::sysinfo::QueryLibraryVersion(platform::text::WideToUtf8(libraryFileName), info)) return 0;
  return (info.dwMajorVersion << 16) | (info.dwMinorVersion & 0xFFFFu);
}

}  // namespace common::sysinfo
