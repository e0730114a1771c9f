// How a program name that the suite's code gives ("iTunes.exe",
// "explorer.exe") matches a process's executable name on this system.
//
// The name is first mapped to this system's file name ("iTunes.exe" becomes
// "iTunes", common/loader/module_names.h). The platform's desktop shell
// "explorer.exe" stands for every program of the desktop-shell list
// (platform/session/desktop_shells.h): a process matches it when its name is
// one of the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common::system {

inline constexpr const wchar_t* kExplorerName = L"explorer.exe";

enum class NameCase { kExact, kIgnore };

class ProcessNameMatcher {
 public:
  // Reads the desktop-shell list when `wanted` names the desktop shell.
  ProcessNameMatcher(std::wstring_view wanted, NameCase nameCase);
  // For tests: with the desktop-shell list given.
  ProcessNameMatcher(std::wstring_view wanted, NameCase nameCase, std::vector<std::wstring> desktopShells);

  // True when the executable name `exeName` answers to the wanted name.
  bool Matches(std::wstring_view exeName) const;

 private:
  bool Equal(std::wstring_view a, std::wstring_view b) const;

  NameCase m_case;
  std::wstring m_fileName;               // the wanted name as a file name
  bool m_desktopShell = false;           // the wanted name is "explorer.exe"
  std::vector<std::wstring> m_desktopShells;
};

}  // namespace common::system
