// The drop of a program's outside connections that the user's client asks
// for when a session ends (the 0xAF01 broadcast): for each chain of the
// filter, IPv4 TCP and IPv4 UDP, the first connection (by descriptor)
// whose peer is an IPv4 address off this machine is ended, so that the
// program makes it again under the rules of whoever logs in next. Loopback
// connections, and with them the filter's link to the client, are never
// touched; IPv6 ones are not the chains'.
//
// The program's threads go on meanwhile and may close a descriptor and
// get another socket at its number: the drop looks at, and acts on, a
// reference of its own to each socket (HeldSockets::Hold), so it ends
// only a connection that it checked.
#pragma once

#include <optional>
#include <vector>

#include "sockfilter/core/connect_decision.h"
#include "sockfilter/core/socket_table.h"

namespace sockfilter {

enum class Chain { Tcp, Udp };

// The program's sockets as the drop uses them.
class HeldSockets {
 public:
  virtual ~HeldSockets() = default;
  // A reference of the drop's own to what `fd` holds now; -1 when nothing
  // is open there (or no reference can be had).
  virtual int Hold(int fd) = 0;
  virtual void Release(int held) = 0;
  // The chain of a held socket; nullopt for any other kind.
  virtual std::optional<Chain> ChainOf(int held) = 0;
  // The IPv4 peer of a held connected socket; nullopt when it has none.
  virtual std::optional<Destination> Ipv4PeerOf(int held) = 0;
  // Ends the held connection: a TCP peer gets a reset, and the program's
  // next call on it fails with a reset; a UDP socket loses its peer.
  virtual bool Disconnect(int held) = 0;
};

// Drops one outside connection per chain, as above. The descriptors
// (program's numbers) whose connections were ended.
std::vector<int> DropOutsideConnections(const SocketTable& records, HeldSockets& sockets);

}  // namespace sockfilter
