// The desktop's service that tells whether a full-screen application or the
// full-screen start screen covers a monitor.
//
// Linux desktops have neither a full-screen start screen nor modern
// full-screen applications in that sense, so the desktop offers no such
// service: CreateAppVisibilityService answers null there, as the system
// did before the start screen existed.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/win_types.h"

namespace platform::sysinfo {

// MONITOR_APP_VISIBILITY.
enum class MonitorAppVisibility : int { Unknown = 0, NoAppVisible = 1, AppVisible = 2 };

class AppVisibilityService {
 public:
  virtual ~AppVisibilityService() = default;
  // The visibility on the monitor of `window` (the primary monitor when the
  // window lies on none). False when the service could not answer.
  virtual bool GetAppVisibilityOnMonitor(HWND window, MonitorAppVisibility& visibility) = 0;
  // Whether the start screen is shown. False when the service could not answer.
  virtual bool IsLauncherVisible(bool& visible) = 0;
};

// The desktop's service, or null when the desktop has none.
std::unique_ptr<AppVisibilityService> CreateAppVisibilityService();

using AppVisibilityFactory = std::function<std::unique_ptr<AppVisibilityService>()>;
// Makes CreateAppVisibilityService call `factory`; an empty one restores the
// desktop's answer.
void SetAppVisibilityFactoryForTesting(AppVisibilityFactory factory);

}  // namespace platform::sysinfo
