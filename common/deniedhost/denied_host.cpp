#include "common/deniedhost/denied_host.h"

#include "platform/registry/winreg.h"

namespace common::deniedhost {
namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";
constexpr std::size_t kMaxHostChars = 253;

}  // namespace

const wchar_t* DefaultDeniedHost() { return L"" KS_DENIED_HOST; }

bool IsPlainHost(std::wstring_view text) {
  if (text.empty() || text.size() > kMaxHostChars) return false;
  for (wchar_t c : text) {
    const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                       c == L'.' || c == L'-' || c == L'_' || c == L':' || c == L'[' || c == L']';
    if (!plain) return false;
  }
  return true;
}

std::wstring ReadDeniedHost() {
  // Room for a plain host and its terminator; a longer value is no host.
  wchar_t text[kMaxHostChars + 2] = {};
  DWORD bytes = sizeof text;
  std::wstring host;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsKey, kDeniedHostValue, RRF_RT_REG_SZ, nullptr, text, &bytes) ==
      ERROR_SUCCESS) {
    host = text;
  }
  return IsPlainHost(host) ? host : std::wstring(DefaultDeniedHost());
}

}  // namespace common::deniedhost
