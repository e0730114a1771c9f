// The programs that stand for the platform's desktop shell ("explorer.exe")
// on this system: the process that runs a user's graphical desktop. Which
// programs these are depends on the desktop, so the list is a machine
// setting with a built-in default.
#pragma once

#include <string>
#include <vector>

namespace platform::session {

// The setting: a REG_MULTI_SZ of executable names under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kDesktopShellsKey = L"Software\\Brackwater\\Settings";
inline constexpr const wchar_t* kDesktopShellsValue = L"DesktopShells";

// The names of the setting when it is set and holds at least one name, else
// DefaultDesktopShellNames(). Read anew at every call.
std::vector<std::wstring> DesktopShellNames();

// The shells of the common desktops (GNOME, KDE Plasma, Xfce, MATE, Cinnamon,
// LXQt, LXDE, sway) and Xwayland. The X server "Xorg" is left out: it often
// runs as root, and its user is not the desktop's user.
const std::vector<std::wstring>& DefaultDesktopShellNames();

}  // namespace platform::session
