#include "sockfilter/link/provider_settings.h"

#include "client/requests/request_port_table.h"
#include "common/loader/module_names.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace sockfilter {

bool ProviderModeOn() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool present = RegQueryValueExW(key, L"1", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return present;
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

std::uint16_t RequestPortOf(const std::string& userName) {
  return client::requests::ReadRequestPort(client::requests::RequestPortFolder(), userName);
}

}  // namespace sockfilter
