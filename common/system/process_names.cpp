#include "common/system/process_names.h"

#include "common/loader/module_names.h"
#include "common/text/compare.h"
#include "platform/session/desktop_shells.h"

namespace common::system {

ProcessNameMatcher::ProcessNameMatcher(std::wstring_view wanted, NameCase nameCase)
    : ProcessNameMatcher(wanted, nameCase, {}) {
  if (m_desktopShell) m_desktopShells = platform::session::DesktopShellNames();
}

ProcessNameMatcher::ProcessNameMatcher(std::wstring_view wanted, NameCase nameCase,
                                       std::vector<std::wstring> desktopShells)
    : m_case(nameCase),
      m_fileName(loader::PlatformFileName(wanted)),
      m_desktopShell(Equal(wanted, kExplorerName)),
      m_desktopShells(std::move(desktopShells)) {}

bool ProcessNameMatcher::Equal(std::wstring_view a, std::wstring_view b) const {
  return m_case == NameCase::kExact ? a == b : text::EqualsNoCase(a, b);
}

bool ProcessNameMatcher::Matches(std::wstring_view exeName) const {
  if (exeName.empty()) return false;
  if (m_desktopShell) {
    for (const std::wstring& shell : m_desktopShells) {
      if (Equal(exeName, shell)) return true;
    }
    return false;
  }
  return Equal(exeName, m_fileName);
}

}  // namespace common::system
