#include "platform/nrvkvga/engine/path_map.h"

#include <gtest/gtest.h>

#include "platform/nrvkvga/kvg_control.h"
#include "platform/text/codec.h"

namespace platform::kvg {
namespace {

PathMap TestMap() {
  return PathMap({{"/r/var/lib/Brackwater", L"C:\\ProgramData\\Brackwater"},
                  {"/r/opt/kinshield/", L"C:\\Program Files\\Brackwater"},
                  {"/usr/bin", L"C:\\Windows\\System32"},
                  {"relative", L"C:\\Nowhere"}},
                 "/r/var/lib/kinshield/registry/HKLM");
}

TEST(PathMapTest, FilesAndProgramsTakeTheLongestFolderOfTheTable) {
  const PathMap map = TestMap();
  struct Case {
    const char* path;
    const wchar_t* file;
    const wchar_t* program;
  };
  const Case cases[] = {
      {"/r/var/lib/Brackwater/user.prefs", L"C:\\ProgramData\\Brackwater\\user.prefs",
       L"C:\\ProgramData\\Brackwater\\user.prefs"},
      {"/r/var/lib/Brackwater", L"C:\\ProgramData\\Brackwater", L"C:\\ProgramData\\Brackwater.EXE"},
      {"/r/opt/kinshield/nrvbkwcore", L"C:\\Program Files\\Brackwater\\nrvbkwcore",
       L"C:\\Program Files\\Brackwater\\nrvbkwcore.EXE"},
      {"/r/var/lib/BrackwaterX/a", L"C:\\r\\var\\lib\\BrackwaterX\\a", L"C:\\r\\var\\lib\\BrackwaterX\\a.EXE"},
      {"/usr/bin/cat", L"C:\\Windows\\System32\\cat", L"C:\\Windows\\System32\\cat.EXE"},
      {"/usr/bin/../bin/cat", L"C:\\Windows\\System32\\cat", L"C:\\Windows\\System32\\cat.EXE"},
      {"/tmp/x.sh", L"C:\\tmp\\x.sh", L"C:\\tmp\\x.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(map.FileName(c.path), c.file);
    EXPECT_EQ(map.ProgramName(c.path), c.program);
  }
  EXPECT_EQ(map.FileFolders().size(), 2u);
}

TEST(PathMapTest, RegistryStoreFilesAreNamedAsTheirKeysAndValues) {
  const PathMap map = TestMap();
  const std::string store = "/r/var/lib/kinshield/registry/HKLM/";
  struct Case {
    std::string path;
    bool inStore;
    DWORD type;
    const wchar_t* name;
  };
  const Case cases[] = {
      {store + "kSOFTWARE/kBRACKWATER/kSETTINGS", true, NrvKvg::kObjectRegistryKey, L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS"},
      {store + "kSOFTWARE/kBRACKWATER/vDIR", true, NrvKvg::kObjectRegistryValue, L"HKLM\\SOFTWARE\\BRACKWATER\\DIR"},
      {store + "kSOFTWARE/kBRACKWATER/@key", true, NrvKvg::kObjectRegistryKey, L"HKLM\\SOFTWARE\\BRACKWATER"},
      {store + "kSOFTWARE/kNEW%20KEY%u00E9/vA%2EB", true, NrvKvg::kObjectRegistryValue,
       L"HKLM\\SOFTWARE\\NEW KEY\u00E9\\A.B"},
      {store + "kSOFTWARE/kBAD%2", true, NrvKvg::kObjectRegistryKey, L"HKLM\\SOFTWARE\\BAD%2"},
      {store + "kSOFTWARE/vX/kY", false, 0, L""},
      {"/r/var/lib/kinshield/registry/HKLMX/kA", false, 0, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto name = map.RegistryName(c.path);
    ASSERT_EQ(name.has_value(), c.inStore);
    if (!name) continue;
    EXPECT_EQ(name->type, c.type);
    EXPECT_EQ(name->name, c.name);
  }
}

}  // namespace
}  // namespace platform::kvg
