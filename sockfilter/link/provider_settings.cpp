#include "sockfilter/link/provider_settings.h"

#include "common/deniedhost/denied_host.h"
#include "common/loader/module_names.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace sockfilter {
namespace {

constexpr const char* kDefaultLanguage = "en-US";

std::string ReadSettingText(const wchar_t* name) {
  wchar_t text[256] = {};
  DWORD bytes = sizeof text - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", name, RRF_RT_REG_SZ, nullptr, text,
                   &bytes) != ERROR_SUCCESS) {
    return {};
  }
  return platform::text::WideToUtf8(text);
}

// Letters, digits and ".-_:[]" only: the text goes into a header as it is.
bool PlainText(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!plain) return false;
  }
  return true;
}

std::uint16_t ReadPortValue(const wchar_t* key, const std::string& userName) {
  if (userName.empty()) return 0;
  DWORD port = 0;
  DWORD bytes = sizeof port;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, platform::text::Utf8ToWide(userName).c_str(),
                   RRF_RT_REG_DWORD, nullptr, &port, &bytes) != ERROR_SUCCESS) {
    return 0;
  }
  return port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

MailProxyPorts MailProxyPortsOf(const std::string& userName) {
  MailProxyPorts ports;
  ports.pop3 = ReadPortValue(L"Software\\Brackwater\\Pelmora", userName);
  ports.smtp = ReadPortValue(L"Software\\Brackwater\\Pelmora\\SMTP", userName);
  return ports;
}

DeniedPage ReadDeniedPage() {
  DeniedPage page;
  page.host = platform::text::WideToUtf8(common::deniedhost::ReadDeniedHost());
  page.language = ReadSettingText(L"Locale");
  if (!PlainText(page.language)) page.language = kDefaultLanguage;
  DWORD affiliate = 0;
  DWORD bytes = sizeof affiliate;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"AffID", RRF_RT_REG_DWORD, nullptr,
                   &affiliate, &bytes) == ERROR_SUCCESS) {
    page.affiliate = affiliate;
  }
  return page;
}

ProviderMode ReadProviderMode() {
  const auto absent = [](LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; };
  HKEY key = nullptr;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
  if (status != ERROR_SUCCESS) return absent(status) ? ProviderMode::kOff : ProviderMode::kUnreadable;
  status = RegQueryValueExW(key, L"1", nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (status == ERROR_SUCCESS) return ProviderMode::kOn;
  return absent(status) ? ProviderMode::kOff : ProviderMode::kUnreadable;
}

std::filesystem::path ClientInstallFolder() {
  wchar_t folder[256] = {};
  DWORD bytes = sizeof folder;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Dir", RRF_RT_REG_SZ, nullptr, folder,
                   &bytes) != ERROR_SUCCESS) {
    return {};
  }
  return std::filesystem::path(platform::text::WideToUtf8(folder));
}

std::filesystem::path ClientProgramPath() {
  const std::filesystem::path folder = ClientInstallFolder();
  if (folder.empty()) return {};
  return folder / platform::text::WideToUtf8(common::loader::PlatformFileName(L"ksd.exe"));
}

}  // namespace sockfilter
