#include "client/settings/disablement.h"

#include <atomic>
#include <cstdlib>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/settings/admin_authorization.h"
#include "client/settings/data_file_check.h"
#include "client/settings/session_hooks.h"
#include "client/settings/session_login.h"
#include "common/md5/md5_checksum.h"
#include "common/text/compare.h"

namespace client::settings {
namespace {

std::atomic<bool> g_disabled{false};

constexpr const wchar_t* kMutexBaseName = L"VESPRO_DisablementMutex";
constexpr const wchar_t* kProductKey = L"SOFTWARE\\Brackwater";
constexpr const wchar_t* kDisableItemValue = L"Q216384893";
constexpr const wchar_t* kRoamingValue = L"Q706274608";
constexpr const wchar_t* kInstallCodeValue = L"InstallCode";
constexpr const wchar_t* kInvalidInstallCode = L"INVALID";
// The installation's value was read into 510 bytes: 254 characters and the end.
constexpr std::size_t kInstallCodeChars = 254;

constexpr int kChoiceDisable = 1;
constexpr int kChoiceRemoveItem = 3;

std::wstring SettingText(const wchar_t* name) {
  return server::ReadRegString(HKEY_LOCAL_MACHINE, server::kSettingsKey, name, L"");
}

}  // namespace

CDisablement::CDisablement() : m_mutex(std::wstring(kMutexBaseName) + platform::CurrentUserName()) {}

CDisablement::~CDisablement() {
  if (m_held) m_mutex.Release();
}

bool CDisablement::IsDisabled() { return g_disabled.load(); }

void CDisablement::NotifyIfDisabled() {
  if (IsDisabled()) HookShowFilterState(FilterState_Off);
}

void CDisablement::OnDisableCommand() {
  m_authorisationRequired = true;
  Disable();
}

bool CDisablement::DisableForMode(bool authorisationRequired) {
  m_authorisationRequired = authorisationRequired;
  Disable();
  return IsDisabled();
}

void CDisablement::Disable() {
  NotifyIfDisabled();
  if (IsDisabled()) return;
  const DWORD wait = m_mutex.Wait(1);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return;
  m_held = true;
  if (!IsDisabled()) {
    DisableRequest request;
    const int choice = request.AskMode(m_authorisationRequired);
    if (choice == kChoiceDisable) {
      if (request.EnsureAdminAuthorized()) {
        SetDisabled();
        if (!HookIsSocketFilterMode()) StopCoreAccessProtection();
        ShowDisableDone(1);
      }
    } else if (choice == kChoiceRemoveItem) {
      SetDisableFeatureFlag(false, GetSettingsRegistryHandler());
    }
    NotifyIfDisabled();
  }
  m_mutex.Release();
  m_held = false;
}

void CDisablement::SetDisabled() { g_disabled = true; }

void CDisablement::Enable() {
  HookShowFilterState(FilterState_LoggedOut);
  g_disabled = false;
  NotifyIfDisabled();
  Session_Logout();
}

void CDisablement::StopCoreAccessProtection() { HookStopCoreAccessProtection(); }

bool DisableRequest::EnsureAdminAuthorized() {
  if (m_authorised) return true;
  AdminAuthorization check(&HookAskAdminCredentials);
  m_authorised = check.Authorize();
  return m_authorised;
}

int DisableRequest::AskMode(bool authorisationRequired) {
  if (authorisationRequired && !EnsureAdminAuthorized()) return 0;
  return HookAskDisableMode(authorisationRequired);
}

void ShowDisableDone(int kind) { HookShowDisableDone(kind); }

bool IsDisableFeatureFlagMissing() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return true;
  }
  DWORD type = 0;
  const bool present = RegQueryValueExW(key, kDisableItemValue, nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return !present;
}

void SetDisableFeatureFlag(bool on, NrvBKWCore::IRegistryHandler* handler) {
  if (on) {
    server::WriteRegDword(HKEY_LOCAL_MACHINE, kProductKey, kDisableItemValue, 1, handler);
  } else {
    server::DeleteRegValue(HKEY_LOCAL_MACHINE, kProductKey, kDisableItemValue, handler);
  }
}

DWORD SupportSwitches::RoamingChecksum() {
  const std::wstring word = SettingText(L"RoamingWord");
  if (word.empty()) return 0;
  // The first four bytes of the word's digest; never 0, which means "allowed".
  const std::wstring digest = CMD5Checksum::GetStringMD5(word);
  const DWORD sum = static_cast<DWORD>(std::wcstoul(digest.substr(0, 8).c_str(), nullptr, 16));
  return sum == 0 ? 1 : sum;
}

bool SupportSwitches::IsRoamingPrevented() const {
  const DWORD checksum = RoamingChecksum();
  if (checksum == 0) return false;
  return server::ReadRegDword(HKEY_LOCAL_MACHINE, kProductKey, kRoamingValue, ~checksum) == checksum;
}

void SupportSwitches::SetRoamingPrevented(bool prevent, NrvBKWCore::IRegistryHandler* handler) const {
  const DWORD checksum = RoamingChecksum();
  if (prevent && checksum == 0) return;
  server::WriteRegDword(HKEY_LOCAL_MACHINE, kProductKey, kRoamingValue, prevent ? checksum : 0, handler);
}

std::wstring SupportSwitches::GetRoamingMenuText() const {
  return IsRoamingPrevented() ? L"Prevent User Roaming" : L"Allow User Roaming";
}

std::wstring SupportSwitches::GetInstallCode() const {
  std::wstring code =
      server::ReadRegString(HKEY_LOCAL_MACHINE, server::kSettingsKey, kInstallCodeValue, kInvalidInstallCode);
  if (code.size() > kInstallCodeChars) code.resize(kInstallCodeChars);
  return code;
}

std::wstring SupportSwitches::SupportInstallCodeFor(const std::wstring& userName) {
  const std::wstring word = SettingText(L"SupportWord");
  if (word.empty()) return std::wstring();
  return CMD5Checksum::GetStringMD5(word + common::text::ToLowerCopy(userName));
}

bool SupportSwitches::IsSupportInstallCode(const std::wstring& userName) const {
  const std::wstring expected = SupportInstallCodeFor(userName);
  return !expected.empty() && common::text::EqualsNoCase(GetInstallCode(), expected);
}

}  // namespace client::settings
