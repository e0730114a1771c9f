#include "core/service/admincheck/admin_check.h"

#include <algorithm>
#include <vector>

#include "common/accesscode/access_code.h"
#include "common/md5/md5_checksum.h"
#include "common/text/compare.h"
#include "platform/folders/known_folders.h"
#include "platform/launch/root_private_file.h"
#include "platform/registry/winreg.h"
#include "platform/text/random_bytes.h"

namespace core::service {
namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";
constexpr const wchar_t* kLastAdminUserValue = L"LastAdminUser";
constexpr const wchar_t* kHelpIdValue = L"HelpID";
constexpr std::size_t kKeyChars = 32;

bool IsHexKey(const std::string& key) {
  return key.size() == kKeyChars &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> ReadKey(const std::filesystem::path& file) {
  const platform::launch::RootFileRead read = platform::launch::ReadRootPrivateFile(file, kKeyChars);
  if (read.status != platform::launch::RootFileStatus::kOk || !IsHexKey(read.bytes)) return std::nullopt;
  return read.bytes;
}

std::optional<std::string> LoadKey() {
  const std::filesystem::path file = AdminCheckKeyFile();
  const platform::launch::RootFileRead read = platform::launch::ReadRootPrivateFile(file, kKeyChars);
  if (read.status == platform::launch::RootFileStatus::kOk) {
    if (IsHexKey(read.bytes)) return read.bytes;
    return std::nullopt;
  }
  // There but not root's alone: never replaced.
  if (read.status != platform::launch::RootFileStatus::kMissing) return std::nullopt;
  unsigned char bytes[kKeyChars / 2];
  if (!platform::text::FillRandomBytes(bytes, sizeof bytes)) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  // Of two makers racing, the loser reads the winner's key.
  platform::launch::CreateRootPrivateFile(file, key);
  return ReadKey(file);
}

std::wstring ReadSetting(const wchar_t* name) {
  std::vector<wchar_t> buffer(512, L'\0');
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  return std::wstring(buffer.data());
}

bool WriteSetting(const wchar_t* name, const std::wstring& text) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_SZ, text.c_str(),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

std::filesystem::path AdminCheckKeyFile() { return platform::folders::UnderRoot("/etc/kinshield/admin-check.key"); }

std::optional<std::wstring> CAdminCheck::HelpIdFor(std::wstring_view passwordDigest) {
  const std::optional<std::string> key = LoadKey();
  if (!key) return std::nullopt;
  return CMD5Checksum::GetStringMD5(std::wstring(key->begin(), key->end()) + std::wstring(passwordDigest));
}

CAdminCheck::CAdminCheck(Clock clock, WallClock wallClock)
    : m_clock(std::move(clock)), m_wallClock(std::move(wallClock)) {
  if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
  if (!m_wallClock) {
    m_wallClock = [] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    };
  }
}

bool CAdminCheck::SetAdministrator(std::wstring_view user, std::wstring_view passwordDigest) {
  bool ok = true;
  if (!user.empty()) ok = WriteSetting(kLastAdminUserValue, std::wstring(user));
  if (!passwordDigest.empty()) {
    const std::optional<std::wstring> helpId = HelpIdFor(passwordDigest);
    ok = helpId && WriteSetting(kHelpIdValue, *helpId) && ok;
  }
  return ok;
}

CAdminCheck::Source CAdminCheck::SourceOf(const AdminCheckCaller& caller, bool accessCode) {
  if (!caller.genuineClient) return {caller.uid, 0};
  return {caller.uid, accessCode ? 2 : 1};
}

bool CAdminCheck::HeldBack(const Source& source, std::chrono::steady_clock::time_point now) {
  const auto found = m_failures.find(source);
  return found != m_failures.end() && now < found->second.notBefore;
}

AdminVerdict CAdminCheck::Record(const Source& source, std::chrono::steady_clock::time_point now, bool verified) {
  if (verified) {
    m_failures.erase(source);
    return AdminVerdict::Verified;
  }
  Failures& failures = m_failures[source];
  failures.count = std::min(failures.count + 1, 16);
  const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << (failures.count - 1)),
                                                   kMaxAdminCheckWait);
  failures.notBefore = now + wait;
  return AdminVerdict::Refused;
}

AdminVerdict CAdminCheck::Verify(const AdminCheckCaller& caller, std::wstring_view user, std::wstring_view password) {
  const Source source = SourceOf(caller, false);
  // One check at a time, so that checks sent together still wait their turn.
  std::lock_guard guard(m_lock);
  const auto now = m_clock();
  if (HeldBack(source, now)) return AdminVerdict::TooSoon;
  bool verified = false;
  const std::wstring adminUser = ReadSetting(kLastAdminUserValue);
  const std::wstring stored = ReadSetting(kHelpIdValue);
  if (!user.empty() && !password.empty() && !adminUser.empty() && !stored.empty() &&
      common::text::EqualsNoCase(adminUser, user)) {
    const std::optional<std::wstring> expected =
        HelpIdFor(CMD5Checksum::GetStringMD5(common::text::ToLowerCopy(password)));
    verified = expected && common::text::EqualsNoCase(stored, *expected);
  }
  return Record(source, now, verified);
}

AdminVerdict CAdminCheck::VerifyAccessCode(const AdminCheckCaller& caller, std::wstring_view code) {
  const Source source = SourceOf(caller, true);
  std::lock_guard guard(m_lock);
  const auto now = m_clock();
  if (HeldBack(source, now)) return AdminVerdict::TooSoon;
  std::wstring expected;
  common::accesscode::AccessCodeSecret secret;
  if (!ReadSetting(kLastAdminUserValue).empty() && common::accesscode::ReadAccessCodeSecret(secret)) {
    expected = common::accesscode::MakeAccessCode(secret, m_wallClock());
  }
  return Record(source, now, common::accesscode::AccessCodeMatches(code, expected));
}

}  // namespace core::service
