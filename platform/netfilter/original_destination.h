// Where a program meant to connect before the nat rule turned its connection
// to the relay: the kernel's connection tracking remembers it for the
// accepted socket.
#pragma once

#include <optional>

#include "platform/netfilter/endpoint.h"

namespace platform::netfilter {

// The original destination of a connection accepted from a redirect (IPv4 or
// IPv6, by the socket's family). None when the connection was not redirected
// (a program that connected to the relay's port itself) or conntrack no
// longer knows it.
std::optional<Endpoint> OriginalDestinationOf(int accepted_fd);
// The same for a socket whose local endpoint `local` the caller knows
// already (the listener's own address), which saves asking for it.
std::optional<Endpoint> OriginalDestinationOf(int accepted_fd, const Endpoint& local);

}  // namespace platform::netfilter
