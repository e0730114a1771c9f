#include "sockfilter/link/listener_owner.h"

#include <sys/socket.h>

#include "platform/base/read_file.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/proc_net_tcp.h"

namespace sockfilter {

// The kernel's text table, not its sock_diag socket: this runs inside the
// user's programs, which must not be left holding a netlink socket, and it
// runs once per link.
std::optional<std::uint32_t> PeerSocketUid(int fd) {
  namespace nf = platform::netfilter;
  const auto local = nf::LocalEndpointOf(fd);
  const auto peer = nf::PeerEndpointOf(fd);
  if (!local || !peer) return std::nullopt;
  const char* table = local->is_v6() ? "/proc/net/tcp6" : "/proc/net/tcp";
  const auto text = platform::ReadFileToString(table);
  if (!text) return std::nullopt;
  // The peer's row: its own side is our peer endpoint.
  const auto row = nf::FindProcNetTcpRow(*text, local->family, *peer, *local);
  if (!row) return std::nullopt;
  return row->uid;
}

}  // namespace sockfilter
