#include "core/service/admincheck/admin_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/md5/md5_checksum.h"
#include "common/text/compare.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"
#include "platform/text/random_bytes.h"

namespace core::service {
namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";
constexpr const wchar_t* kLastAdminUserValue = L"LastAdminUser";
constexpr const wchar_t* kHelpIdValue = L"HelpID";
constexpr std::size_t kKeyChars = 32;

// Root's alone: a regular file of the key's size that only root can read.
bool Trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyChars) && st.st_uid == 0 &&
         (st.st_mode & 077) == 0;
}

bool IsHexKey(const std::string& key) {
  return key.size() == kKeyChars &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> ReadKey(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string key(kKeyChars, '\0');
  const bool ok = ::fstat(fd, &st) == 0 && Trusted(st) &&
                  ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!ok || !IsHexKey(key)) return std::nullopt;
  return key;
}

// Written to a private temporary file and linked into place, so that a
// racing maker never sees half a key and the loser reads the winner's.
bool CreateKey(const std::filesystem::path& file) {
  if (::geteuid() != 0) return false;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  unsigned char bytes[kKeyChars / 2];
  if (!platform::text::FillRandomBytes(bytes, sizeof bytes)) return false;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  std::filesystem::path temp = file;
  temp += ".new." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fchown(fd, 0, 0) == 0 &&
            ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  return ok;
}

std::optional<std::string> LoadKey() {
  const std::filesystem::path file = AdminCheckKeyFile();
  if (auto key = ReadKey(file)) return key;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return std::nullopt;  // there but not root's alone: never replaced
  if (!CreateKey(file)) return std::nullopt;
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

CAdminCheck::CAdminCheck(Clock clock) : m_clock(std::move(clock)) {
  if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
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

AdminVerdict CAdminCheck::Verify(std::uint32_t uid, std::wstring_view user, std::wstring_view password) {
  const auto now = m_clock();
  {
    std::lock_guard guard(m_lock);
    const auto found = m_failures.find(uid);
    if (found != m_failures.end() && now < found->second.notBefore) return AdminVerdict::TooSoon;
  }
  bool verified = false;
  const std::wstring adminUser = ReadSetting(kLastAdminUserValue);
  const std::wstring stored = ReadSetting(kHelpIdValue);
  if (!user.empty() && !password.empty() && !adminUser.empty() && !stored.empty() &&
      common::text::EqualsNoCase(adminUser, user)) {
    const std::optional<std::wstring> expected =
        HelpIdFor(CMD5Checksum::GetStringMD5(common::text::ToLowerCopy(password)));
    verified = expected && common::text::EqualsNoCase(stored, *expected);
  }
  std::lock_guard guard(m_lock);
  if (verified) {
    m_failures.erase(uid);
    return AdminVerdict::Verified;
  }
  Failures& failures = m_failures[uid];
  failures.count = std::min(failures.count + 1, 16);
  const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << (failures.count - 1)),
                                                   kMaxAdminCheckWait);
  failures.notBefore = now + wait;
  return AdminVerdict::Refused;
}

}  // namespace core::service
