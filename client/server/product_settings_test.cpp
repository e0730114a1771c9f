#include "client/server/product_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "client/server/direct_registry_handler.h"
#include "client/server/locale_names.h"
#include "client/server/registry_access.h"
#include "client/server/testing/server_test_support.h"
#include "platform/folders/known_folders.h"
#include "platform/resources/resource_module.h"
#include "tests/testkit/platform_install.h"

namespace client::server {
namespace {

namespace fs = std::filesystem;
using testing::SetSetting;
using testing::SetSettingDword;

class ProductSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ClearProductKeys(); }
  void TearDown() override { testing::ClearProductKeys(); }

  static void MarkProviderMode() {
    ASSERT_TRUE(direct::SetString(HKEY_LOCAL_MACHINE, kGuidKey, L"1", L"1"));
  }

  DirectRegistryHandler m_handler;
};

TEST_F(ProductSettingsTest, HklmWritesGoThroughTheHandlerOutsideProviderModeOnly) {
  const struct {
    HKEY root;
    bool withHandler;
    bool providerMode;
    bool handled;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, true, false, true},
      {HKEY_LOCAL_MACHINE, true, true, false},
      {HKEY_LOCAL_MACHINE, false, false, false},
      {HKEY_CURRENT_USER, true, false, false},
  };
  for (const auto& c : cases) {
    testing::ClearProductKeys();
    if (c.providerMode) MarkProviderMode();
    DirectRegistryHandler handler;
    NrvBKWCore::IRegistryHandler* given = c.withHandler ? &handler : nullptr;
    EXPECT_EQ(UseRegistryHandler(c.root, given), c.handled);
    WriteRegString(c.root, kSettingsKey, L"Text", L"value", given);
    WriteRegDword(c.root, kSettingsKey, L"Number", 7, given);
    EXPECT_EQ(handler.Calls(), c.handled ? 2 : 0);
    // Either road writes the value.
    EXPECT_EQ(ReadRegString(c.root, kSettingsKey, L"Text", L""), L"value");
    EXPECT_EQ(ReadRegDword(c.root, kSettingsKey, L"Number", 0), 7u);
    DeleteRegValue(c.root, kSettingsKey, L"Text", given);
    EXPECT_EQ(ReadRegString(c.root, kSettingsKey, L"Text", L"gone"), L"gone");
  }
}

TEST_F(ProductSettingsTest, ReadersFallBackToTheirDefaults) {
  // A number that is not four bytes is not a number.
  const WORD shortValue = 3;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, L"Short", REG_BINARY, &shortValue, sizeof shortValue),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"Short", 99), 99u);
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"Missing", L"dflt"), L"dflt");
  EXPECT_EQ(GetProductID(), L"50");
  EXPECT_EQ(GetBrand(), L"");
  EXPECT_FALSE(HasBrand());
  EXPECT_EQ(GetMachineName().empty(), false);
  EXPECT_LE(GetMachineName().size(), 15u);
  EXPECT_EQ(GetMachineId().size() >= 16, true);
  EXPECT_FALSE(ShouldUseHTTP());
}

TEST_F(ProductSettingsTest, CachedValuesStayUntilTheirReset) {
  const std::wstring defaultHost = GetAppURL();
  SetSetting(L"AppURL", L"other.example");
  EXPECT_EQ(GetAppURL(), defaultHost);  // the default was cached
  SetSetting(L"Brand", L"B1");
  EXPECT_EQ(GetBrand(), L"B1");
  SetSetting(L"Brand", L"B2");
  EXPECT_EQ(GetBrand(), L"B1");
  ResetBrand();
  EXPECT_EQ(GetBrand(), L"B2");
  // A missing affiliate id is read again on every call.
  EXPECT_EQ(GetAffID(), 0u);
  SetSettingDword(L"AffID", 1056);
  EXPECT_EQ(GetAffID(), 1056u);
  SetSettingDword(L"AffID", 1);
  EXPECT_EQ(GetAffID(), 1056u);
  EXPECT_FALSE(ShouldUseHTTP());
  SetSettingDword(L"UseHTTP", 1);
  EXPECT_FALSE(ShouldUseHTTP());
  ResetServerFlags();
  EXPECT_TRUE(ShouldUseHTTP());
}

TEST_F(ProductSettingsTest, EndOfLifeMarkerRemembersItsLastValue) {
  EXPECT_EQ(GetEOL(), -1);  // no key at all
  SetSetting(L"Other", L"x");
  EXPECT_EQ(GetEOL(), -1);  // key without the value, nothing read before
  SetSettingDword(L"EOL", 5);
  EXPECT_EQ(GetEOL(), 5);
  direct::DeleteValue(HKEY_LOCAL_MACHINE, kSettingsKey, L"EOL");
  EXPECT_EQ(GetEOL(), 5);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProductKey);
  EXPECT_EQ(GetEOL(), -1);
}

TEST_F(ProductSettingsTest, InstallFolderOfAtMost259Characters) {
  const std::wstring fits = L"/" + std::wstring(258, L'd');
  SetSetting(L"Dir", fits);
  EXPECT_EQ(GetInstallDir(), fits);
  SetSetting(L"Dir", fits + L"d");
  EXPECT_EQ(GetInstallDir(), platform::folders::UnderRoot("/opt/kinshield").wstring());
}

TEST_F(ProductSettingsTest, ProductNamesByPackageAndAffiliate) {
  const fs::path modules = testkit::MakeTempDir("modules");
  const fs::path strings = modules / "ksdloc_en-US" / "string";
  fs::create_directories(strings);
  for (int id : {950, 951, 952, 953}) std::ofstream(strings / (std::to_string(id) + ".txt")) << "name" << id;
  platform::resources::SetModuleSearchFolder(modules);
  const auto module = platform::resources::ResourceModule::Load("ksdloc_en-US");
  ASSERT_TRUE(module);
  const struct {
    DWORD package;
    DWORD affiliate;
    std::wstring full;
    std::wstring shortName;
  } cases[] = {
      {0, 0, L"name950", L"name951"},
      {3, 7, L"name952", L"name953"},
      {3, 1056, L"name950", L"name953"},
  };
  for (const auto& c : cases) {
    testing::ClearProductKeys();
    SetSettingDword(L"PliantPkgID", c.package);
    SetSettingDword(L"AffID", c.affiliate);
    ReloadProductNames(module.get());
    EXPECT_EQ(GetProductName(module.get()), c.full);
    EXPECT_EQ(GetShortProductName(module.get()), c.shortName);
  }
  // A name of one character is no name.
  std::ofstream(strings / "950.txt") << "X";
  testing::ClearProductKeys();
  EXPECT_EQ(GetProductName(module.get()), L"Brackwater Kinshield");
  EXPECT_EQ(GetShortProductName(nullptr), L"Kinshield");
}

TEST_F(ProductSettingsTest, LocaleComesFromTheSignedLanguageLibraryAndIsStoredThroughTheHandler) {
  testkit::TrustTestSigner(KS_TEST_PKI_DIR);
  const fs::path install = testkit::MakeTempDir("install");
  testkit::InstallSignedLibrary(KS_TONGUEPICK_LIBRARY, install);
  SetSetting(L"Dir", install.wstring());
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old != nullptr ? old : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(GetUiLanguageLcid(), 1031u);
  EXPECT_EQ(GetUiLanguageLocale(), L"de-DE");
  EXPECT_EQ(GetLocale(&m_handler), L"de-DE");
  EXPECT_EQ(m_handler.Calls(), 1);
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"Locale", L""), L"de-DE");
  StoreLcidSetting(&m_handler);
  EXPECT_EQ(GetLcidSetting(), 1031u);
  EXPECT_EQ(ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"LCID", 0), 1031u);

  // The same library without its signature is never loaded.
  ResetUiLanguageLcid();
  fs::remove(fs::path(install) / (fs::path(KS_TONGUEPICK_LIBRARY).filename().string() + ".sig"));
  EXPECT_EQ(GetUiLanguageLcid(), 0u);
  if (old != nullptr) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST_F(ProductSettingsTest, ProviderModeLocaleWithoutAnyValueIsNotStored) {
  EXPECT_EQ(GetLocale(nullptr), LcidToLocaleName(0));
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"Locale", L"<none>"), L"<none>");
  testing::ClearProductKeys();
  SetSettingDword(L"LCID", 1036);
  EXPECT_EQ(GetLocale(nullptr), L"fr-FR");
}

TEST_F(ProductSettingsTest, CachesMayBeFilledAndResetFromManyThreadsAtOnce) {
  SetSetting(L"Brand", L"Brand");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          ResetBrand();
          ResetServerFlags();
        }
        EXPECT_EQ(GetBrand(), L"Brand");
        EXPECT_FALSE(GetAppURL().empty());
        ShouldUseHTTP();
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(LocaleNamesTest, LanguageIdsAndNames) {
  const struct {
    std::uint32_t lcid;
    std::wstring name;
  } cases[] = {{1033, L"en-US"}, {1031, L"de-DE"}, {3082, L"es-ES"}, {0, L"-"}, {99999, L"-"}};
  for (const auto& c : cases) EXPECT_EQ(LcidToLocaleName(c.lcid), c.name);
  EXPECT_EQ(LocaleNameToLcid(L"de_DE.UTF-8"), 1031u);
  EXPECT_EQ(LocaleNameToLcid(L"EN-gb"), 2057u);
  EXPECT_EQ(LocaleNameToLcid(L"C"), 0u);
}

}  // namespace
}  // namespace client::server
