// Services as systemd units ("<name>.service"), through the manager object
// of systemd on the system bus.
#pragma once

#include <memory>
#include <string_view>

#include "platform/service/service_manager.h"

namespace platform::service {

// A manager over a new connection to the system bus; null when the bus
// cannot be reached. OpenService loads the unit's description when systemd
// has none loaded and answers null for a unit that does not exist.
std::unique_ptr<ServiceManager> OpenSystemdServiceManager();

// True when systemd is the init system of this machine.
bool SystemdRuns();

// A unit's "ActiveState" as a service state: "active", "reloading" and
// "refreshing" are running, "inactive" and "failed" stopped, "activating"
// start pending, "deactivating" stop pending; 0 for any other text.
DWORD ServiceStateOfActiveState(std::string_view activeState);

}  // namespace platform::service
