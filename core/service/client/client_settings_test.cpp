#include "core/service/client/client_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/service/client/testing/client_test_support.h"
#include "platform/registry/reg_key.h"
#include "tests/testkit/test_root.h"

namespace fs = std::filesystem;

namespace core::service {
namespace {

using testing::DeleteSetting;
using testing::SetSetting;
using testing::Wide;

TEST(ClientSettings, FileExistsFindsAnyEntry) {
  const fs::path dir = testkit::MakeTempDir("exists");
  std::ofstream(dir / "ksd") << "x";
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const struct {
    std::wstring path;
    bool exists;
  } cases[] = {
      {Wide(dir / "ksd"), true},
      {Wide(dir / "folder"), true},
      {Wide(dir / "dangling"), true},  // the entry is there, as a directory listing finds it
      {Wide(dir / "missing"), false},
      {Wide(dir / "ksd" / "below"), false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
}

TEST(ClientSettings, LocaleNameFromPosixTakesLanguageAndCountry) {
  const struct {
    const char* posix;
    const wchar_t* name;
  } cases[] = {
      {"en_US.UTF-8", L"en-US"},
      {"de_AT@euro", L"de-AT"},
      {"pt_BR", L"pt-BR"},
      {"FR_ca.ISO-8859-1", L"fr-CA"},
      {"ast_ES.UTF-8", L"as-ES"},  // three-letter languages are cut to two, as the 3-character buffers did
      {"C", L""},
      {"POSIX", L""},
      {"C.UTF-8", L""},
      {"de", L""},
      {"es_419.UTF-8", L""},
      {"en_USA", L""},
      {"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(LocaleNameFromPosix(c.posix), c.name) << c.posix;
}

// Sets or clears the locale variables for one test and puts them back.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (int i = 0; i < 3; ++i) {
      const char* v = ::getenv(kNames[i]);
      if (v != nullptr) m_saved[i] = v;
      ::unsetenv(kNames[i]);
    }
  }
  ~LocaleEnvironment() {
    for (int i = 0; i < 3; ++i) {
      if (m_saved[i]) {
        ::setenv(kNames[i], m_saved[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::optional<std::string> m_saved[3];
};

TEST(ClientSettings, DefaultLocaleFollowsTheFirstVariableSet) {
  LocaleEnvironment env;
  EXPECT_EQ(GetDefaultLocaleName(), L"en-US");
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(GetDefaultLocaleName(), L"de-DE");
  ::setenv("LC_MESSAGES", "fr_CA.UTF-8", 1);
  EXPECT_EQ(GetDefaultLocaleName(), L"fr-CA");
  ::setenv("LC_ALL", "C", 1);  // set, but names no country: the default
  EXPECT_EQ(GetDefaultLocaleName(), L"en-US");
}

TEST(ClientSettings, LocaleAndAffiliateIdAreKeptOnceRead) {
  LocaleEnvironment env;
  ::setenv("LANG", "it_IT.UTF-8", 1);
  ResetClientSettingsForTesting();
  DeleteSetting(L"Locale");
  DeleteSetting(L"AffID");

  // Without the setting: the process's locale, kept.
  EXPECT_EQ(ReadLocaleSetting(), L"it-IT");
  SetSetting(L"Locale", L"nl-NL");
  EXPECT_EQ(ReadLocaleSetting(), L"it-IT");
  ResetClientSettingsForTesting();
  EXPECT_EQ(ReadLocaleSetting(), L"nl-NL");

  // A missing affiliate id reads as 0 and is read again next time.
  EXPECT_EQ(ReadAffIDSetting(), 0u);
  platform::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(L"AffID", 31337), ERROR_SUCCESS);
  EXPECT_EQ(ReadAffIDSetting(), 31337u);
  ASSERT_EQ(key.SetDword(L"AffID", 7), ERROR_SUCCESS);
  EXPECT_EQ(ReadAffIDSetting(), 31337u);

  ResetClientSettingsForTesting();
  DeleteSetting(L"Locale");
  DeleteSetting(L"AffID");
}

}  // namespace
}  // namespace core::service
