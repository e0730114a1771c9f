#include "core/service/helpers/core_settings.h"

#include <mutex>

#include "common/deniedhost/denied_host.h"
#include "platform/registry/reg_key.h"

namespace core::service {
namespace {

std::mutex g_settingsLock;  // fills of both caches; readers copy under it too
std::wstring g_brand;
std::wstring g_deniedUrl;

std::wstring ReadSetting(const wchar_t* name) {
  platform::registry::RegKey key;
  std::wstring value;
  if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ | KEY_WOW64_32KEY) != ERROR_SUCCESS) return value;
  if (key.QueryString(name, value) != ERROR_SUCCESS) value.clear();
  return value;
}

}  // namespace

std::wstring GetBrandSetting() {
  std::lock_guard guard(g_settingsLock);
  if (g_brand.empty()) g_brand = ReadSetting(L"Brand");
  return g_brand;
}

std::wstring GetDeniedUrlSetting() {
  std::lock_guard guard(g_settingsLock);
  if (g_deniedUrl.empty()) g_deniedUrl = common::deniedhost::ReadDeniedHost();
  return g_deniedUrl;
}

void ForgetCoreSettingsForTesting() {
  std::lock_guard guard(g_settingsLock);
  g_brand.clear();
  g_deniedUrl.clear();
}

}  // namespace core::service
