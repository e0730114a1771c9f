#include "platform/resources/res_address.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/folders/known_folders.h"
#include "platform/resources/resource_module.h"

namespace platform::resources {
namespace {
namespace fs = std::filesystem;

TEST(ResAddress, ParsesTheSuitesFormAndTheWindowsForm) {
  struct Case {
    const char* address;
    const char* module;  // nullptr: not an address
    int type, id;
  } cases[] = {
      {"res://ksdloc_en-US/html/250", "ksdloc_en-US", kTypeHtml, 250},
      {"RES://ksdloc_en-US/string/951", "ksdloc_en-US", kTypeString, 951},
      {"res://ksdloc_en-US/42/7", "ksdloc_en-US", 42, 7},
      {"res://ksdloc_en-US/html/250#top", "ksdloc_en-US", kTypeHtml, 250},
      {"res://ksdloc_en-US/html/250?x=1/2", "ksdloc_en-US", kTypeHtml, 250},
      // Windows: module file by path or name, HTML unless a type is given.
      {"res://ksdloc_en-US.dll/250", "ksdloc_en-US", kTypeHtml, 250},
      {"res://C:\\Program Files\\Brackwater\\ksdloc_en-US.dll/271", "ksdloc_en-US", kTypeHtml, 271},
      {"res:///usr/share/kinshield/ksdloc_en-US/250", "ksdloc_en-US", kTypeHtml, 250},
      {"res://ksdloc_en-US.DLL/#23/#250", "ksdloc_en-US", kTypeHtml, 250},
      {"res://ksdloc_en-US.dll/6/951", "ksdloc_en-US", kTypeString, 951},
      // Not addresses of a resource.
      {"file:///usr/share/kinshield/ksdloc_en-US/html/250", nullptr, 0, 0},
      {"res://ksdloc_en-US", nullptr, 0, 0},
      {"res://ksdloc_en-US/html/", nullptr, 0, 0},
      {"res://ksdloc_en-US/html/report", nullptr, 0, 0},
      {"res://ksdloc_en-US/html/-1", nullptr, 0, 0},
      {"res://../html/250", nullptr, 0, 0},
      {"res://.hidden/html/250", nullptr, 0, 0},
      {"res://.dll/250", nullptr, 0, 0},
      {"res://", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<ResAddress> a = ParseResAddress(c.address);
    if (c.module == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.address;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.address;
    EXPECT_EQ(a->module, c.module) << c.address;
    EXPECT_EQ(a->type, c.type) << c.address;
    EXPECT_EQ(a->id, c.id) << c.address;
  }
}

TEST(ResAddress, MadeAddressesParseBack) {
  EXPECT_EQ(MakeResAddress("ksdloc_en-US", kTypeHtml, 250), "res://ksdloc_en-US/html/250");
  for (int type : {kTypeHtml, kTypeString, kTypeDialog, 99}) {
    std::optional<ResAddress> a = ParseResAddress(MakeResAddress("m", type, 12));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->type, type);
    EXPECT_EQ(a->id, 12);
  }
}

TEST(ResAddress, ModulePathAddressNamesTheSameFileAsTheSuitesForm) {
  const fs::path file = folders::ShareFolder() / "ksdloc_zz-ZZ" / "html" / "250.xsl";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "<x/>";
  auto module = ResourceModule::Load("ksdloc_zz-ZZ");
  ASSERT_NE(module, nullptr);

  // What the programs build: "res://" + the module's full path + "/" + id.
  const std::string windowsStyle = std::string(kResScheme) + module->Path().string() + "/250";
  EXPECT_EQ(ResolveResAddress(windowsStyle), file);
  EXPECT_EQ(ResolveResAddress("res://ksdloc_zz-ZZ/html/250"), file);
  EXPECT_EQ(ResolveResAddress("res://ksdloc_zz-ZZ.dll/250"), file);
  // The folders written in an address never choose where files are read.
  EXPECT_EQ(ResolveResAddress("res:///elsewhere/ksdloc_zz-ZZ/250"), file);
  EXPECT_EQ(ResolveResAddress("res://ksdloc_zz-ZZ/html/251"), fs::path());
  EXPECT_EQ(ResolveResAddress("res://nomodule/html/250"), fs::path());
}

}  // namespace
}  // namespace platform::resources
