// Who listens on the user's request port: the filter tells the user's client
// its programs and asks it about them, so it talks only to a listener of
// the user's own (or root's). Another member who took the port first would
// otherwise learn every program and site of the user, and decide for them.
#pragma once

#include <cstdint>
#include <optional>

namespace sockfilter {

// The uid that owns the socket at the other end of the connected loopback
// TCP socket `fd`: the accepted socket of the listening program, made by
// that program's user. From the kernel's table of TCP sockets; none when
// the socket cannot be found.
std::optional<std::uint32_t> PeerSocketUid(int fd);

// Whether a peer socket owned by `peerUid` may answer for a program of
// `ownUid`.
inline bool IsRightfulListener(std::uint32_t peerUid, std::uint32_t ownUid) {
  return peerUid == ownUid || peerUid == 0;
}

}  // namespace sockfilter
