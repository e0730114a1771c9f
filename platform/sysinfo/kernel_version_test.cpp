#include "platform/sysinfo/kernel_version.h"

#include <gtest/gtest.h>

namespace platform::sysinfo {
namespace {

TEST(KernelVersion, ParsesTheLeadingNumbers) {
  struct Case {
    const char* release;
    bool valid;
    unsigned major, minor, patch;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", true, 6, 1, 0},
      {"5.15.133.1-microsoft-standard-WSL2", true, 5, 15, 133},
      {"2.6.32", true, 2, 6, 32},
      {"4.19", true, 4, 19, 0},
      {"3", true, 3, 0, 0},
      {"6.x", true, 6, 0, 0},
      {"", false, 0, 0, 0},
      {"v6.1", false, 0, 0, 0},
      {"99999999.1", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto version = ParseKernelRelease(c.release);
    ASSERT_EQ(version.has_value(), c.valid) << c.release;
    if (!c.valid) continue;
    EXPECT_EQ(version->major, c.major) << c.release;
    EXPECT_EQ(version->minor, c.minor) << c.release;
    EXPECT_EQ(version->patch, c.patch) << c.release;
    EXPECT_EQ(version->release, c.release);
  }
}

TEST(KernelVersion, TheRunningKernelIsReadable) {
  const auto version = ReadKernelVersion();
  ASSERT_TRUE(version.has_value());
  EXPECT_GE(version->major, 2u);
  EXPECT_FALSE(version->release.empty());
}

}  // namespace
}  // namespace platform::sysinfo
