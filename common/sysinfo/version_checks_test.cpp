#include "common/sysinfo/version_checks.h"

#include <gtest/gtest.h>

namespace common::sysinfo {
namespace {

using platform::sysinfo::KernelVersion;

TEST(VersionChecks, KernelMapsToSystemVersion) {
  struct Case {
    std::optional<KernelVersion> kernel;
    DWORD major, minor;
  };
  const Case cases[] = {
      {KernelVersion{6, 1, 0, "6.1.0"}, 6, 1},
      {KernelVersion{2, 6, 32, "2.6.32"}, 6, 1},
      {KernelVersion{3, 0, 0, "3.0"}, 6, 1},
      {KernelVersion{2, 4, 20, "2.4.20"}, 5, 0},
      {std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    const SystemVersion version = MapKernelToSystemVersion(c.kernel);
    EXPECT_EQ(version.major, c.major);
    EXPECT_EQ(version.minor, c.minor);
  }
}

TEST(VersionChecks, ComparisonTakesMajorFirst) {
  struct Case {
    DWORD major, minor;
    bool seven, vista, xp;
  };
  const Case cases[] = {
      {6, 0, false, true, true},   // Vista
      {6, 1, true, true, true},    // 7
      {10, 0, true, true, true},   // a higher major passes whatever the minor
      {5, 1, false, false, true},  // XP
      {5, 2, false, false, true},
      {5, 0, false, false, false},
      {0, 0, false, false, false},  // unreadable
  };
  for (const Case& c : cases) {
    const SystemVersion running{c.major, c.minor, L"", L""};
    EXPECT_EQ(IsVersionOrLater(running, 6, 1), c.seven) << c.major << "." << c.minor;
    EXPECT_EQ(IsVersionOrLater(running, 6, 0), c.vista) << c.major << "." << c.minor;
    EXPECT_EQ(IsVersionOrLater(running, 5, 1), c.xp) << c.major << "." << c.minor;
  }
}

TEST(VersionChecks, RunningSystemPassesEveryCheck) {
  EXPECT_TRUE(IsWindows7OrLater());
  EXPECT_TRUE(IsWindowsVistaOrLater());
  EXPECT_TRUE(IsWindowsXPOrLater());
  const SystemVersion version = GetSystemVersion();
  EXPECT_EQ(version.major, 6u);
  EXPECT_EQ(version.minor, 1u);
  EXPECT_FALSE(version.name.empty());
  EXPECT_FALSE(version.kernelRelease.empty());
}

#ifdef KS_VERSION_MODULE
TEST(VersionChecks, DllVersionPacksMajorAndLowMinor) {
  EXPECT_EQ(GetDllVersion(L"" KS_VERSION_MODULE), (6u << 16) | 0x2345u);
  for (const wchar_t* name : {L"" KS_VERSION_MODULE_FAILING, L"libm.so.6", L"comctl32.dll", L""}) {
    EXPECT_EQ(GetDllVersion(name), 0u) << name;
  }
}
#endif

}  // namespace
}  // namespace common::sysinfo
