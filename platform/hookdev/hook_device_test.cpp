#include "platform/hookdev/hook_device.h"

#include <gtest/gtest.h>

#include "platform/folders/known_folders.h"

namespace platform::hookdev {
namespace {

TEST(HookDeviceTest, WindowsNamesLeadToOneNodeUnderTheRoot) {
  const std::string node = folders::UnderRoot("/dev").string() + "/TRELLSNT";
  struct Case {
    const wchar_t* name;
    std::string node;
  };
  const Case cases[] = {
      {L"\\\\.\\TRELLSNT", node},
      {L"\\\\.\\Global\\TRELLSNT", node},
      {L"TRELLSNT", ""},
      {L"\\\\.\\", ""},
      {L"\\\\.\\..", ""},
      {L"\\\\.\\a\\b", ""},
      {L"\\\\.\\Global\\x/y", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceNodePath(c.name), c.node);
  }
}

TEST(HookDeviceTest, TheDeviceIsAbsentUnlessInstalled) {
  EXPECT_EQ(OpenHookDevice(L"\\\\.\\TRELLSNT", DeviceAccess::kRead), nullptr);
  EXPECT_EQ(OpenHookDevice(L"\\\\.\\Global\\TRELLSNT", DeviceAccess::kReadWrite), nullptr);
}

}  // namespace
}  // namespace platform::hookdev
