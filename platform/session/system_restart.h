// Restarting the computer on a member's request, through systemd-logind
// ("Reboot" on the system bus, interactive, so that polkit may ask for an
// administrator when the member's own rights do not reach). The call waits
// for logind and any question polkit puts: never on an event loop.
#pragma once

#include <string>

namespace platform::session {

// True when logind took the request (the computer is going down); false,
// with `why` (may be null) set, when there is no system bus, no logind, or
// the request was refused.
bool RequestSystemRestart(std::string* why);

}  // namespace platform::session
