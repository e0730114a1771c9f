#include "platform/sysinfo/library_version.h"

#include <gtest/gtest.h>

namespace platform::sysinfo {
namespace {

TEST(LibraryVersion, CallsTheExportWithASizedRecord) {
  DLLVERSIONINFO info{};
  ASSERT_TRUE(QueryLibraryVersion(KS_VERSION_MODULE, info));
  EXPECT_EQ(info.cbSize, 20u);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 0x12345u);
  EXPECT_EQ(info.dwBuildNumber, 7601u);
}

TEST(LibraryVersion, FailuresLeaveAZeroedRecord) {
  for (const char* name : {KS_VERSION_MODULE_FAILING, "libm.so.6", "no-such-library.so", "", "comctl32.dll"}) {
    DLLVERSIONINFO info{7, 7, 7, 7, 7};
    EXPECT_FALSE(QueryLibraryVersion(name, info)) << name;
    EXPECT_EQ(info.cbSize, 0u) << name;
    EXPECT_EQ(info.dwMajorVersion, 0u) << name;
  }
}

}  // namespace
}  // namespace platform::sysinfo
