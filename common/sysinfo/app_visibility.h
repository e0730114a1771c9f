// CAppVisibility: whether the desktop's full-screen start screen or a
// full-screen modern application covers a window's monitor. The request
// processor asks it for the core's "supports metro mode" and "is in metro
// mode" questions.
//
// On Linux the desktop offers no such service (there is no full-screen start
// screen), so an object is never available and every question answers false,
// exactly as on a system before the start screen existed.
//
// An object belongs to the thread that created it and is used and destroyed
// there. Nothing is logged; every failure ends in false.
#pragma once

#include <memory>

#include "platform/base/win_types.h"
#include "platform/sysinfo/app_visibility_service.h"

namespace common::sysinfo {

class CAppVisibility {
 public:
  // Calls Create.
  CAppVisibility();
  ~CAppVisibility();
  CAppVisibility(const CAppVisibility&) = delete;
  CAppVisibility& operator=(const CAppVisibility&) = delete;

  // True when this call obtained the desktop's service; false when the object
  // has it already (and keeps it) or the desktop offers none.
  bool Create();
  // True when the object holds the service.
  bool IsAvailable() const;
  // True only when the service reports an application visible on the monitor
  // of `window` (the primary monitor for a window on none, or null).
  bool IsAppVisibleOnWindowMonitor(HWND window) const;
  // True when the service reports the start screen as visible.
  bool IsLauncherVisible() const;

 private:
  std::unique_ptr<platform::sysinfo::AppVisibilityService> m_pAppVisibility;
};

}  // namespace common::sysinfo
