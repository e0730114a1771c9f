#include "common/sysinfo/app_visibility.h"

namespace common::sysinfo {

using platform::sysinfo::MonitorAppVisibility;

CAppVisibility::CAppVisibility() { Create(); }

CAppVisibility::~CAppVisibility() = default;

bool CAppVisibility::Create() {
  if (m_pAppVisibility) return false;
  m_pAppVisibility = platform::sysinfo::CreateAppVisibilityService();
  return m_pAppVisibility != nullptr;
}

bool CAppVisibility::IsAvailable() const { return m_pAppVisibility != nullptr; }

bool CAppVisibility::IsAppVisibleOnWindowMonitor(HWND window) const {
  if (!m_pAppVisibility) return false;
  MonitorAppVisibility visibility = MonitorAppVisibility::Unknown;
  if (!m_pAppVisibility->GetAppVisibilityOnMonitor(window, visibility)) return false;
  return visibility == MonitorAppVisibility::AppVisible;
}

bool CAppVisibility::IsLauncherVisible() const {
  if (!m_pAppVisibility) return false;
  bool visible = false;
  return m_pAppVisibility->IsLauncherVisible(visible) && visible;
}

}  // namespace common::sysinfo
