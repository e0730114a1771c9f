#include "core/service/client/client_settings.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/text/conversions.h"
#include "core/service/helpers/core_settings.h"
#include "platform/registry/reg_key.h"

namespace core::service {
namespace {

constexpr std::uint32_t kAffIdNotRead = 0xFFFFFFFFu;
constexpr wchar_t kDefaultLocale[] = L"en-US";

// One lock for both caches: they are filled once and read by many threads.
std::mutex g_settingsLock;
std::wstring g_locale;
std::uint32_t g_affId = kAffIdNotRead;

bool IsAsciiLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

wchar_t Lower(char ch) { return static_cast<wchar_t>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); }
wchar_t Upper(char ch) { return static_cast<wchar_t>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch); }

LSTATUS OpenSettings(platform::registry::RegKey& key) {
  return key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
}

}  // namespace

bool FileExists(std::wstring_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(common::text::WideToUtf8(path), ec));
}

std::wstring LocaleNameFromPosix(std::string_view name) {
  std::size_t language = 0;
  while (language < name.size() && IsAsciiLetter(name[language])) ++language;
  if (language < 2 || language > 3 || language >= name.size() || name[language] != '_') return {};
  const std::string_view rest = name.substr(language + 1);
  std::size_t country = 0;
  while (country < rest.size() && IsAsciiLetter(rest[country])) ++country;
  if (country != 2 || (country < rest.size() && rest[country] != '.' && rest[country] != '@')) return {};
  std::wstring result;
  result += Lower(name[0]);
  result += Lower(name[1]);
  result += L'-';
  result += Upper(rest[0]);
  result += Upper(rest[1]);
  return result;
}

std::wstring GetDefaultLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    // The first variable that is set decides, as for the C library.
    std::wstring name = LocaleNameFromPosix(value);
    return name.empty() ? std::wstring(kDefaultLocale) : name;
  }
  return kDefaultLocale;
}

std::wstring ReadLocaleSetting() {
  std::lock_guard guard(g_settingsLock);
  if (g_locale.empty()) {
    platform::registry::RegKey key;
    std::wstring value;
    if (OpenSettings(key) == ERROR_SUCCESS && key.QueryString(L"Locale", value) == ERROR_SUCCESS) {
      // A value stored with extra terminators reads as its text.
      value.resize(std::wstring_view(value.c_str()).size());
      g_locale = value;
    }
    if (g_locale.empty()) g_locale = GetDefaultLocaleName();
  }
  return g_locale;
}

std::uint32_t ReadAffIDSetting() {
  std::lock_guard guard(g_settingsLock);
  if (g_affId != kAffIdNotRead) return g_affId;
  platform::registry::RegKey key;
  DWORD value = 0;
  if (OpenSettings(key) != ERROR_SUCCESS || key.QueryDword(L"AffID", value) != ERROR_SUCCESS) return 0;
  g_affId = value;
  return value;
}

std::uint32_t ReadClientStateRecheckSetting() {
  platform::registry::RegKey key;
  DWORD value = 0;
  if (OpenSettings(key) != ERROR_SUCCESS || key.QueryDword(L"ClientStateRecheckMs", value) != ERROR_SUCCESS) {
    return kDefaultClientStateRecheckMs;
  }
  return value;
}

void ResetClientSettingsForTesting() {
  std::lock_guard guard(g_settingsLock);
  g_locale.clear();
  g_affId = kAffIdNotRead;
}

}  // namespace core::service
