#include "core/service/helpers/core_registry.h"

#include <gtest/gtest.h>

#include "common/deniedhost/denied_host.h"
#include "core/service/helpers/core_settings.h"
#include "platform/registry/reg_key.h"

namespace core::service {
namespace {

using platform::registry::RegKey;

constexpr const wchar_t* kKey = L"Software\\Brackwater\\CoreRegistryTest";

TEST(CoreRegistry, DwordWriteReadDelete) {
  EXPECT_EQ(ReadRegistryDWORD(L"Software\\Brackwater\\NoSuchKey", L"V", 17u), 17u);
  WriteRegistryDWORD(kKey, L"Level", 0x80004005u);  // creates the key
  EXPECT_EQ(ReadRegistryDWORD(kKey, L"Level", 0), 0x80004005u);
  EXPECT_EQ(ReadRegistryDWORD(kKey, L"Missing", 5u), 5u);
  DeleteRegistryValue(kKey, L"Level");
  EXPECT_EQ(ReadRegistryDWORD(kKey, L"Level", 3u), 3u);
  DeleteRegistryValue(kKey, L"Level");                    // already gone: nothing
  DeleteRegistryValue(L"Software\\NoSuchKey", L"Level");  // no key: nothing
}

TEST(CoreRegistry, ReadsUpToFourBytesOfAnyType) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kKey), ERROR_SUCCESS);
  const BYTE two[] = {0x34, 0x12};
  ASSERT_EQ(key.SetBinary(L"Short", two, sizeof(two)), ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistryDWORD(kKey, L"Short", 0xFFFFFFFFu), 0x1234u);
  // Longer than four bytes: RegQueryValueEx refuses (more data), the default
  // stands.
  ASSERT_EQ(key.SetQword(L"Long", 0x1122334455667788ull), ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistryDWORD(kKey, L"Long", 9u), 9u);
}

// The caches are process-wide, so one test walks them in order.
TEST(CoreSettings, FilledOnFirstNonEmptyReadAndKept) {
  RegKey settings;
  ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
  settings.DeleteValue(L"Brand");
  settings.DeleteValue(L"DeniedURL");

  EXPECT_EQ(GetBrandSetting(), L"");  // missing: empty, read again next time
  ASSERT_EQ(settings.SetString(L"Brand", L""), ERROR_SUCCESS);
  EXPECT_EQ(GetBrandSetting(), L"");
  ASSERT_EQ(settings.SetString(L"Brand", L"Kinshield"), ERROR_SUCCESS);
  EXPECT_EQ(GetBrandSetting(), L"Kinshield");
  ASSERT_EQ(settings.SetString(L"Brand", L"Other"), ERROR_SUCCESS);
  EXPECT_EQ(GetBrandSetting(), L"Kinshield");  // kept for the process's life

  EXPECT_EQ(GetDeniedUrlSetting(), common::deniedhost::DefaultDeniedHost());
  ASSERT_EQ(settings.SetString(L"DeniedURL", L"blocked.example.org"), ERROR_SUCCESS);
  EXPECT_EQ(GetDeniedUrlSetting(), common::deniedhost::DefaultDeniedHost());  // the default was kept too
}

}  // namespace
}  // namespace core::service
