#include "common/accesscode/access_code.h"

#include <optional>

#include "common/md5/md5_checksum_simple_string.h"
#include "platform/folders/known_folders.h"
#include "platform/launch/root_private_file.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace common::accesscode {
namespace {

constexpr std::size_t kMaxSecretFileBytes = 4096;

std::wstring PieceName(std::size_t index) { return kSecretValuePrefix + std::to_wstring(index + 1); }

bool Complete(const AccessCodeSecret& secret) {
  for (const std::wstring& piece : secret) {
    if (piece.empty()) return false;
  }
  return true;
}

// Six lines; a last line feed and carriage returns are not part of a piece.
std::optional<AccessCodeSecret> ParseSecretFile(const std::string& text) {
  AccessCodeSecret secret;
  std::size_t start = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    if (start > text.size()) return std::nullopt;
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    secret[i] = platform::text::Utf8ToWide(line);
    start = end + 1;
  }
  if (!Complete(secret)) return std::nullopt;
  return secret;
}

// The pieces an older installation left in the settings, where every user
// reads them.
std::optional<AccessCodeSecret> ReadOlderValues() {
  AccessCodeSecret read;
  for (std::size_t i = 0; i < read.size(); ++i) {
    wchar_t buffer[512];
    DWORD bytes = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSecretKey, PieceName(i).c_str(), RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    read[i] = buffer;
  }
  if (!Complete(read)) return std::nullopt;
  return read;
}

void DeleteOlderValues() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSecretKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  for (std::size_t i = 0; i < AccessCodeSecret().size(); ++i) RegDeleteValueW(key, PieceName(i).c_str());
  RegCloseKey(key);
}

// Root moves the older values into its own file, and removes them from the
// settings once the file holds them.
void MoveOlderValues() {
  const std::optional<AccessCodeSecret> older = ReadOlderValues();
  if (!older) return;
  std::string text;
  for (const std::wstring& piece : *older) text += platform::text::WideToUtf8(piece) + "\n";
  platform::launch::CreateRootPrivateFile(AccessCodeSecretFile(), text);
  const platform::launch::RootFileRead read =
      platform::launch::ReadRootPrivateFile(AccessCodeSecretFile(), kMaxSecretFileBytes);
  if (read.status == platform::launch::RootFileStatus::kOk && ParseSecretFile(read.bytes) == older) {
    DeleteOlderValues();
  }
}

}  // namespace

std::filesystem::path AccessCodeSecretFile() { return platform::folders::UnderRoot("/etc/kinshield/admin-code"); }

bool ReadAccessCodeSecret(AccessCodeSecret& secret) {
  platform::launch::RootFileRead read =
      platform::launch::ReadRootPrivateFile(AccessCodeSecretFile(), kMaxSecretFileBytes);
  if (read.status == platform::launch::RootFileStatus::kMissing) {
    MoveOlderValues();
    read = platform::launch::ReadRootPrivateFile(AccessCodeSecretFile(), kMaxSecretFileBytes);
  }
  if (read.status != platform::launch::RootFileStatus::kOk) return false;
  std::optional<AccessCodeSecret> parsed = ParseSecretFile(read.bytes);
  if (!parsed) return false;
  secret = std::move(*parsed);
  return true;
}

std::wstring MakeAccessCode(const AccessCodeSecret& secret, std::uint64_t nowSeconds) {
  std::wstring text = std::to_wstring(nowSeconds / 1000);
  for (const std::wstring& piece : secret) text += piece;
  return CMD5ChecksumSimpleString::GetStringMD5(text).substr(12, 8);
}

bool AccessCodeMatches(std::wstring_view offered, std::wstring_view expected) {
  return !expected.empty() && offered == expected;
}

}  // namespace common::accesscode
