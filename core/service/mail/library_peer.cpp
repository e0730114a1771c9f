#include "core/service/mail/library_peer.h"

#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"

namespace core::service::mail {

bool PeerIsProcessOf(int fd, std::uint32_t uid, std::string* why) {
  namespace nf = platform::netfilter;
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  const auto local = nf::LocalEndpointOf(fd);
  const auto peer = nf::PeerEndpointOf(fd);
  if (!local || !peer) {
    reason = "the connection's endpoints cannot be read";
    return false;
  }
  if (!peer->IsLoopback()) {
    reason = "the peer is not on this machine";
    return false;
  }
  // The program's socket: its own side is our peer.
  std::optional<nf::SocketOwner> owner = nf::LookupSocketBySockDiag(*peer, *local);
  if (!owner) {
    reason = "the peer's socket is not in the kernel's table";
    return false;
  }
  if (owner->uid != uid) {
    reason = "the peer's socket belongs to uid " + std::to_string(owner->uid);
    return false;
  }
  nf::SocketOwnerFinder finder;
  finder.Complete(*owner);
  if (owner->pid == 0 || !owner->processUid) {
    reason = "no process holds the peer's socket";
    return false;
  }
  if (*owner->processUid != uid) {
    reason = "the process holding the peer's socket acts as uid " + std::to_string(*owner->processUid);
    return false;
  }
  return true;
}

}  // namespace core::service::mail
