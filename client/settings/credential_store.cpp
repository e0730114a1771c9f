#include "client/settings/credential_store.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "client/server/registry_access.h"
#include "common/fieldtext/scramble.h"
#include "common/text/base64.h"
#include "platform/crypto/member_key.h"
#include "platform/text/codec.h"

namespace client::settings {
namespace {

using client::server::ReadRegString;
using client::server::WriteRegString;

constexpr const wchar_t* kSettings = client::server::kSettingsKey;
constexpr const wchar_t* kProfiles2 = L"Software\\Brackwater\\UserProfiles2";
constexpr const wchar_t* kOldProfiles = L"Software\\Brackwater\\UserProfiles";
constexpr const wchar_t* kAdminPass2 = L"AdminPass2";
constexpr const wchar_t* kOldAdminPass = L"AdminPass";
constexpr const wchar_t* kProfile2 = L"Profile2";
constexpr const wchar_t* kDescription = L"KSD";

constexpr std::string_view kEntropyHead =
    "Kinshield keeps the parent password and the remembered family login on this computer only; the values are "
    "bound to this text so that a copy made for some other purpose cannot stand in for them. Brackwater client "
    "stores.";
constexpr std::string_view kEntropyJoin = "-/-";
constexpr std::string_view kEntropyTail = "2006.12.14";
static_assert(kEntropyHead.size() == 219 && kEntropyJoin.size() == 3 && kEntropyTail.size() == 10);

std::atomic<bool> g_migrated{false};

// A write counts only when the value reads back as written: the writers
// report nothing, and a refused handler write leaves the old value in place.
bool WriteChecked(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value,
                  NrvBKWCore::IRegistryHandler* handler) {
  WriteRegString(root, key, name, value, handler);
  return ReadRegString(root, key, name, L"") == value;
}

bool SaveAdminPasswordInner(const std::wstring& password, NrvBKWCore::IRegistryHandler* handler) {
  std::wstring stored;
  if (!password.empty() && !ProtectText(password, kDescription, BuildStoreEntropy(), stored)) return false;
  return WriteChecked(HKEY_LOCAL_MACHINE, client::server::MemberKey(), kAdminPass2, stored, handler);
}

bool SaveUserProfileInner(const std::wstring& userName, const std::wstring& password,
                          NrvBKWCore::IRegistryHandler* handler) {
  std::wstring stored;
  if (!userName.empty() &&
      !ProtectText(userName + kLoginSeparator + password, kDescription, BuildStoreEntropy(), stored))
    return false;
  return WriteChecked(HKEY_CURRENT_USER, kProfiles2, kProfile2, stored, handler);
}

// The older login: scrambled user name, U+00FF, scrambled password. Older
// still, the scramble was byte-wise over ANSI text.
bool SplitOldLogin(const std::wstring& value, std::wstring& userName, std::wstring& password) {
  const std::size_t mark = value.find(L'\xFF');
  if (mark == std::wstring::npos || mark == 0) return false;
  const std::wstring scrambledUser = value.substr(0, mark);
  const std::wstring scrambledPassword = value.substr(mark + 1);
  common::fieldtext::UnscrambleText(scrambledUser, userName);
  common::fieldtext::UnscrambleText(scrambledPassword, password);
  if (IsUnprintableOrEmpty(userName)) {
    std::string bytes;
    common::fieldtext::ScrambleBytes(platform::text::WideToCp1252(scrambledUser), bytes);
    userName = platform::text::Cp1252ToWide(bytes);
    common::fieldtext::ScrambleBytes(platform::text::WideToCp1252(scrambledPassword), bytes);
    password = platform::text::Cp1252ToWide(bytes);
  }
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

bool IsUnprintableOrEmpty(const std::wstring& text) {
  if (text.empty()) return true;
  for (wchar_t c : text)
    if (c < 32 || c > 255) return true;
  return false;
}

std::wstring BuildStoreEntropy() {
  std::string joined;
  joined.append(kEntropyHead).append(kEntropyJoin).append(kEntropyTail);
  return platform::text::Cp1252ToWide(Base64Encode(joined));
}

bool ProtectText(const std::wstring& text, const std::wstring& /*description*/, const std::wstring& entropy,
                 std::wstring& out) {
  out.clear();
  if (text.empty() || entropy.empty()) return false;
  auto blob = platform::crypto::MemberProtect(platform::text::WideToUtf8(text), platform::text::WideToUtf8(entropy));
  if (!blob) return false;
  out = platform::text::Cp1252ToWide(Base64Encode(*blob));
  return !out.empty();
}

bool UnprotectText(const std::wstring& text, const std::wstring& /*description*/, const std::wstring& entropy,
                   std::wstring& out) {
  out.clear();
  if (text.empty() || entropy.empty()) return false;
  const std::string blob = common::text::Base64Decode(platform::text::WideToUtf8(text));
  auto plain = platform::crypto::MemberUnprotect(blob, platform::text::WideToUtf8(entropy));
  if (!plain) return false;
  const std::size_t end = plain->find('\0');
  out = platform::text::Utf8ToWide(std::string_view(*plain).substr(0, end));
  return !out.empty();
}

void MigrateCredentialStore(NrvBKWCore::IRegistryHandler* handler) {
  if (g_migrated.exchange(true)) return;

  const std::wstring machineLogin = ReadRegString(HKEY_LOCAL_MACHINE, kOldProfiles, L"", L"");
  if (!machineLogin.empty() &&
      WriteChecked(HKEY_CURRENT_USER, kOldProfiles, L"", machineLogin, nullptr))
    client::server::DeleteRegKey(HKEY_LOCAL_MACHINE, kOldProfiles, handler);

  const std::wstring oldLogin = ReadRegString(HKEY_CURRENT_USER, kOldProfiles, L"", L"");
  if (!oldLogin.empty()) {
    std::wstring userName, password;
    // A value that cannot be split holds no login; it is emptied all the same.
    const bool moved = !SplitOldLogin(oldLogin, userName, password) ||
                       SaveUserProfileInner(userName, password, handler);
    if (moved) WriteRegString(HKEY_CURRENT_USER, kOldProfiles, L"", L"", nullptr);
  }

  const std::wstring oldAdmin = ReadRegString(HKEY_LOCAL_MACHINE, kSettings, kOldAdminPass, L"");
  if (!oldAdmin.empty()) {
    std::wstring password;
    common::fieldtext::UnscrambleText(oldAdmin, password);
    if (SaveAdminPasswordInner(password, handler))
      client::server::DeleteRegValue(HKEY_LOCAL_MACHINE, kSettings, kOldAdminPass, handler);
  }

  // The machine-wide password of the install before, when it is this
  // member's (sealed with her key), becomes her own; the machine-wide value
  // is root's now and stays as it is.
  if (ReadRegString(HKEY_LOCAL_MACHINE, client::server::MemberKey(), kAdminPass2, L"").empty()) {
    std::wstring password;
    if (UnprotectText(ReadRegString(HKEY_LOCAL_MACHINE, kSettings, kAdminPass2, L""), kDescription,
                      BuildStoreEntropy(), password)) {
      SaveAdminPasswordInner(password, handler);
    }
  }
}

bool SaveAdminPassword(const std::wstring& password, NrvBKWCore::IRegistryHandler* handler) {
  MigrateCredentialStore(handler);
  return SaveAdminPasswordInner(password, handler);
}

bool LoadAdminPassword(std::wstring& password, NrvBKWCore::IRegistryHandler* handler) {
  MigrateCredentialStore(handler);
  const std::wstring stored = ReadRegString(HKEY_LOCAL_MACHINE, client::server::MemberKey(), kAdminPass2, L"");
  if (stored.empty()) return false;
  // A password that cannot be unprotected is no password: an empty one
  // would let the caller log the parent in with nothing.
  std::wstring plain;
  if (!UnprotectText(stored, kDescription, BuildStoreEntropy(), plain)) return false;
  password = plain;
  return true;
}

bool SaveUserProfile(const std::wstring& userName, const std::wstring& password,
                     NrvBKWCore::IRegistryHandler* handler) {
  MigrateCredentialStore(handler);
  return SaveUserProfileInner(userName, password, handler);
}

bool ClearSavedUserProfile() { return SaveUserProfile(L"", L"", nullptr); }

bool LoadUserProfile(std::wstring& userName, std::wstring& password, NrvBKWCore::IRegistryHandler* handler) {
  MigrateCredentialStore(handler);
  const std::wstring stored = ReadRegString(HKEY_CURRENT_USER, kProfiles2, kProfile2, L"");
  std::wstring plain;
  if (!UnprotectText(stored, kDescription, BuildStoreEntropy(), plain)) return false;
  // Split at the whole separator, so a "<" inside the user name stays in it.
  const std::size_t at = plain.find(kLoginSeparator);
  if (at == std::wstring::npos || at == 0) return false;
  userName = plain.substr(0, at);
  password = plain.substr(at + std::wstring_view(kLoginSeparator).size());
  return true;
}

namespace testing {
void ResetCredentialMigration() { g_migrated = false; }
}  // namespace testing

}  // namespace client::settings
