#include "common/accesscode/access_code.h"

#include "common/md5/md5_checksum_simple_string.h"
#include "platform/registry/winreg.h"

namespace common::accesscode {

bool ReadAccessCodeSecret(AccessCodeSecret& secret) {
  AccessCodeSecret read;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const std::wstring name = kSecretValuePrefix + std::to_wstring(i + 1);
    wchar_t buffer[512];
    DWORD bytes = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSecretKey, name.c_str(), RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
        ERROR_SUCCESS) {
      return false;
    }
    read[i] = buffer;
    if (read[i].empty()) return false;
  }
  secret = std::move(read);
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
