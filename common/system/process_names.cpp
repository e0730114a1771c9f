#include "common/system/process_names.h"

#include "common/loader/module_names.h"
#include "common/text/compare.h"
#include "platform/session/desktop_shells.h"

namespace common::system {

ProcessNameMatcher::ProcessNameMatcher(std::wstring_view wanted, NameCase nameCase)
    : ProcessNameMatcher(wanted, nameCase, {}) {
  if (desktopShell_) desktopShells_ = platform::session::DesktopShellNames();
}

ProcessNameMatcher::ProcessNameMatcher(std::wstring_view wanted, NameCase nameCase,
                                       std::vector<std::wstring> desktopShells)
    : case_(nameCase),
      fileName_(loader::PlatformFileName(wanted)),
      desktopShell_(Equal(wanted, kExplorerName)),
      desktopShells_(std::move(desktopShells)) {}

bool ProcessNameMatcher::Equal(std::wstring_view a, std::wstring_view b) const {
  return case_ == NameCase::kExact ? a == b : text::EqualsNoCase(a, b);
}

bool ProcessNameMatcher::Matches(std::wstring_view exeName) const {
  if (exeName.empty()) return false;
  if (desktopShell_) {
    for (const std::wstring& shell : desktopShells_) {
      if (Equal(exeName, shell)) return true;
    }
    return false;
  }
  return Equal(exeName, fileName_);
}

}  // namespace common::system
