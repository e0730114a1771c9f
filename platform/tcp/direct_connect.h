// A connect made by the system call itself, not through the C library's
// connect, which a library preloaded into the process may stand in for
// (the socket filter's does, in every program it is loaded into). The
// filter's helper makes its own connects so (sockfilter/relay): they need
// no exemption from the filter, and a library of the member's loaded into
// the helper finds its own connects filtered as in any program of hers.
#pragma once

#include <sys/socket.h>

namespace platform::tcp {

// connect(2) itself: 0, or -1 with errno.
int DirectConnect(int fd, const sockaddr* address, socklen_t length);

}  // namespace platform::tcp
