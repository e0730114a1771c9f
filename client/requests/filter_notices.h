// Notices to the filters when something changed: in socket-filter mode a
// broadcast to every process of this user that carries the socket filter
// (through their message sinks, platform/sink), otherwise the matching
// order to the core through the binding. A broadcast never waits for a
// receiver; only a ping asked for with PingSocketFilters waits, bounded,
// for the answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/requests/core_binding.h"

namespace client::requests {

inline constexpr unsigned kSocketFilterPing = 0xAF00;
inline constexpr unsigned kSocketFilterCutConnections = 0xAF01;
inline constexpr unsigned kSocketFilterRefreshUserData = 0xAF02;

// Where broadcasts go besides the filters and the log (tests). Set once at
// start.
void SetSocketFilterReceiver(std::function<void(unsigned message)> receiver);

// Sends `message` to every socket filter of this user; no result.
void BroadcastToSocketFilterWindows(unsigned message);
// Pings every socket filter of this user and returns the answers that came
// within `wait` (each names its program).
std::vector<std::string> PingSocketFilters(std::chrono::milliseconds wait);
// Kept for the toolbar windows, which this system does not have: nothing.
void NotifyToolbarWindows(unsigned message);

// Filtering was switched back on: outside socket-filter mode the core is
// asked to protect the product again; otherwise, or without a binding,
// nothing.
void RestartAccessProtection(ParentalCtrlClientBinding* binding, bool socketFilterMode);
// The user's data changed: the socket filters reload it, or the core does.
void NotifyUserDataChanged(ParentalCtrlClientBinding* binding, bool socketFilterMode);
// A session that cuts the network on logout ended: the socket filters drop
// their outside connections, or the core kills the user's connections.
void NotifyCutConnections(ParentalCtrlClientBinding* binding, bool socketFilterMode);

}  // namespace client::requests
