// Notices to the filters when something changed: in socket-filter mode a
// broadcast to every process that carries the socket filter, otherwise the
// matching order to the core through the binding.
//
// This system has no socket filter in other processes yet, so a broadcast
// reaches the receivers installed here (none in the program) and goes to
// the main log; a broadcast never waits for a receiver.
#pragma once

#include <functional>

#include "client/requests/core_binding.h"

namespace client::requests {

inline constexpr unsigned kSocketFilterPing = 0xAF00;
inline constexpr unsigned kSocketFilterCutConnections = 0xAF01;
inline constexpr unsigned kSocketFilterRefreshUserData = 0xAF02;

// Where broadcasts go besides the log (tests; a socket filter later). Set
// once at start.
void SetSocketFilterReceiver(std::function<void(unsigned message)> receiver);

// Posts `message` to every socket filter; no result.
void BroadcastToSocketFilterWindows(unsigned message);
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
