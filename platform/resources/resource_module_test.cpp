#include "platform/resources/resource_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/folders/known_folders.h"
#include "platform/resources/res_address.h"

namespace platform::resources {
namespace {
namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A module of its own in the test root's share folder, where the programs
// look by default.
class ResourceModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path m = folders::ShareFolder() / "ksdloc_xx-XX";
    WriteFile(m / "html" / "250.xsl", "<style/>");
    WriteFile(m / "html" / "2500.html", "<p>other</p>");
    WriteFile(m / "html" / "7", "no extension");
    WriteFile(m / "string" / "951.txt", "Kinshield\n");
    WriteFile(m / "string" / "952.txt", "\xEF\xBB\xBF" "caf\xC3\xA9\r\n");
    WriteFile(m / "string" / "953.txt", "two\nlines\n\n");
    WriteFile(m / "dialog" / "161.dlg", "dialog");
    WriteFile(m / "42" / "1.bin", "custom");
  }
  void TearDown() override { SetModuleSearchFolder({}); }
};

TEST_F(ResourceModuleTest, FindsEachResourceByTypeAndNumber) {
  auto module = ResourceModule::Load("ksdloc_xx-XX");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->Name(), "ksdloc_xx-XX");
  EXPECT_EQ(module->Path(), folders::ShareFolder() / "ksdloc_xx-XX");

  struct Case {
    int type, id;
    const char* file;  // relative to the module; "" for none
  } cases[] = {
      {kTypeHtml, 250, "html/250.xsl"},  {kTypeHtml, 2500, "html/2500.html"}, {kTypeHtml, 7, "html/7"},
      {kTypeDialog, 161, "dialog/161.dlg"}, {42, 1, "42/1.bin"},              {kTypeHtml, 25, ""},
      {kTypeHtml, 251, ""},              {kTypeString, 250, ""},             {kTypeHtml, -1, ""},
  };
  for (const Case& c : cases) {
    fs::path expected = *c.file ? module->Path() / c.file : fs::path();
    EXPECT_EQ(module->Find(c.type, c.id), expected) << c.type << "/" << c.id;
  }
  EXPECT_EQ(module->LoadBytes(42, 1), "custom");
  EXPECT_EQ(module->LoadBytes(kTypeHtml, 251), std::nullopt);
}

TEST_F(ResourceModuleTest, StringsDropTheirFinalLineEndOnly) {
  auto module = ResourceModule::Load("ksdloc_xx-XX");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->LoadString(951), L"Kinshield");
  EXPECT_EQ(module->LoadString(952), L"caf\u00e9");
  EXPECT_EQ(module->LoadString(953), L"two\nlines\n");
  EXPECT_EQ(module->LoadString(954), L"");
}

TEST_F(ResourceModuleTest, LoadsByNameOnly) {
  EXPECT_NE(ResourceModule::Load("ksdloc_xx-XX.dll"), nullptr);
  EXPECT_NE(ResourceModule::Load("ksdloc_xx-XX.DLL"), nullptr);
  for (const char* name : {"", "ksdloc_yy-YY", "..", ".", "../share/kinshield/ksdloc_xx-XX", "a/b", ".dll"}) {
    EXPECT_EQ(ResourceModule::Load(name), nullptr) << name;
  }
}

TEST_F(ResourceModuleTest, SearchFolderCanBeMovedAndRestored) {
  SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
  EXPECT_EQ(ResourceModule::Load("ksdloc_xx-XX"), nullptr);
  auto english = ResourceModule::Load("ksdloc_en-US");
  ASSERT_NE(english, nullptr);
  EXPECT_FALSE(english->Find(kTypeHtml, 250).empty());
  EXPECT_FALSE(english->LoadString(951).empty());
  SetModuleSearchFolder({});
  EXPECT_EQ(ModuleSearchFolder(), folders::ShareFolder());
  EXPECT_NE(ResourceModule::Load("ksdloc_xx-XX"), nullptr);
}

TEST_F(ResourceModuleTest, CurrentModuleIsWhatTheProgramSet) {
  EXPECT_EQ(CurrentModule(), nullptr);
  auto module = ResourceModule::Load("ksdloc_xx-XX");
  SetCurrentModule(module);
  EXPECT_EQ(CurrentModule(), module);
  SetCurrentModule(nullptr);
  EXPECT_EQ(CurrentModule(), nullptr);
}

TEST(ResourceTypes, NamesAndNumbers) {
  struct Case {
    const char* name;
    std::optional<int> type;
  } cases[] = {{"html", kTypeHtml}, {"string", kTypeString}, {"dialog", kTypeDialog}, {"23", kTypeHtml},
               {"#23", kTypeHtml},  {"42", 42},              {"HTML", std::nullopt},  {"", std::nullopt},
               {"#", std::nullopt}, {"-1", std::nullopt},    {"2x", std::nullopt},    {"1234567890", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(TypeFromName(c.name), c.type) << c.name;
  EXPECT_EQ(TypeFolderName(kTypeHtml), "html");
  EXPECT_EQ(TypeFolderName(42), "42");
  EXPECT_EQ(TypeFromName(TypeFolderName(kTypeRcData)), kTypeRcData);
}

}  // namespace
}  // namespace platform::resources
