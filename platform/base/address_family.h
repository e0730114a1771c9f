// The address families by the numbers socket() takes, for code that keeps
// a socket's kind as the program asked for it and must tell the families
// apart without the socket headers.
#pragma once

#include <sys/socket.h>

namespace platform {

inline constexpr int kIpv4Family = AF_INET;

}  // namespace platform
