#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"

namespace {

namespace fs = std::filesystem;

bool ReadsValue() {
  DWORD value = 0;
  DWORD size = sizeof value;
  return RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Probe", RRF_RT_REG_DWORD, nullptr,
                      &value, &size) == ERROR_SUCCESS &&
         value == 7;
}

// The machine hive is what root's programs and every member's client take
// their paths, hosts and switches from: a hive folder that someone else
// owns or may write is not read at all.
TEST(MachineHive, IsReadOnlyWhileNobodyButItsOwnerCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the hive to another user";
  const DWORD probe = 7;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Probe", REG_DWORD, &probe,
                            sizeof probe),
            ERROR_SUCCESS);
  const fs::path hive = platform::folders::RegistryFolder() / "HKLM";
  ASSERT_TRUE(ReadsValue());
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool reads;
  } const cases[] = {
      {"root's, 0755", 0, 0755, true},
      {"writable by the group", 0, 0775, false},
      {"writable by everyone", 0, 0777, false},
      {"another user's", 65534, 0755, false},
      {"root's again", 0, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A write while the hive is sound, so that the read below is not
    // answered from what this process read before.
    ASSERT_EQ(chown(hive.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(hive.c_str(), 0755), 0);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Probe", REG_DWORD, &probe,
                              sizeof probe),
              ERROR_SUCCESS);
    ASSERT_EQ(chown(hive.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(hive.c_str(), c.mode), 0);
    EXPECT_EQ(ReadsValue(), c.reads);
  }
  ASSERT_EQ(chown(hive.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(hive.c_str(), 0755), 0);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
}

}  // namespace
