// The other end of a connected Unix-domain socket, as the kernel's
// sock_diag interface names it: the socket (its inode) that the peer
// process holds, so that a check can ask which processes hold it.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::pipe {

// The inode of the socket connected to our socket `ownInode` (fstat of our
// descriptor gives it); nullopt when the kernel does not say (no such
// socket, not connected, no sock_diag).
std::optional<std::uint64_t> UnixPeerInode(std::uint64_t ownInode);

}  // namespace platform::pipe
