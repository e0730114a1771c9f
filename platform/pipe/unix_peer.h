// The other end of a connected Unix-domain socket: the credentials the
// kernel recorded for the process at that end, and, as the kernel's
// sock_diag interface names it, the socket (its inode) that the peer
// process holds, so that a check can ask which processes hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::pipe {

// The credentials of the process at the other end, as the kernel recorded
// them when the connection was made (for a client's socket: when the
// listener listened), not as they may be now (SO_PEERCRED, SO_PEERGROUPS).
struct UnixPeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary
};

// The peer's credentials of the connected Unix stream socket `fd`, its
// supplementary groups whole however many it holds; nullopt when they
// cannot be read.
std::optional<UnixPeerCredentials> ReadUnixPeerCredentials(int fd);

// The inode of the socket connected to our socket `ownInode` (fstat of our
// descriptor gives it); nullopt when the kernel does not say (no such
// socket, not connected, no sock_diag).
std::optional<std::uint64_t> UnixPeerInode(std::uint64_t ownInode);

}  // namespace platform::pipe
