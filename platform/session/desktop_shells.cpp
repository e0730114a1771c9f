#include "platform/session/desktop_shells.h"

#include "platform/registry/winreg.h"

namespace platform::session {

const std::vector<std::wstring>& DefaultDesktopShellNames() {
  static const std::vector<std::wstring> kNames = {
      L"gnome-shell",   L"plasmashell",  L"kwin_wayland",     L"kwin_x11",     L"xfce4-session",
      L"mate-session",  L"cinnamon",     L"cinnamon-session", L"lxqt-session", L"lxsession",
      L"sway",          L"Xwayland",
  };
  return kNames;
}

std::vector<std::wstring> DesktopShellNames() {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDesktopShellsKey, kDesktopShellsValue, RRF_RT_REG_MULTI_SZ, nullptr,
                   nullptr, &bytes) != ERROR_SUCCESS ||
      bytes == 0) {
    return DefaultDesktopShellNames();
  }
  std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDesktopShellsKey, kDesktopShellsValue, RRF_RT_REG_MULTI_SZ, nullptr,
                   data.data(), &bytes) != ERROR_SUCCESS) {
    return DefaultDesktopShellNames();
  }
  data.resize(bytes / sizeof(wchar_t));
  std::vector<std::wstring> names;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find(L'\0', pos);
    if (end == std::wstring::npos) end = data.size();
    if (end == pos) break;  // an empty string ends the list
    names.emplace_back(data, pos, end - pos);
    pos = end + 1;
  }
  if (names.empty()) return DefaultDesktopShellNames();
  return names;
}

}  // namespace platform::session
