// Whether the computer has a network beyond itself, in place of the system
// HTTP client's "connected state".
#pragma once

namespace platform::sysinfo {

// True when an interface other than loopback is up and running with an
// address; false otherwise, and when the interfaces cannot be listed.
bool HasNetworkConnection();

}  // namespace platform::sysinfo
