#include "platform/pipe/unix_peer.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/base/unique_fd.h"

namespace platform::pipe {

std::optional<UnixPeerCredentials> ReadUnixPeerCredentials(int fd) {
  ucred owner{};
  socklen_t length = sizeof owner;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &owner, &length) != 0 || length != sizeof owner) return std::nullopt;
  UnixPeerCredentials credentials;
  credentials.pid = static_cast<std::uint32_t>(owner.pid);
  credentials.uid = owner.uid;
  credentials.gid = owner.gid;
  // The count is asked first: ERANGE says how much room the list needs.
  gid_t groups[256];
  length = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) != 0) {
    if (errno != ERANGE) return std::nullopt;
    std::vector<gid_t> more(length / sizeof(gid_t));
    length = static_cast<socklen_t>(more.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, more.data(), &length) != 0) return std::nullopt;
    credentials.groups.assign(more.begin(), more.begin() + length / sizeof(gid_t));
    return credentials;
  }
  credentials.groups.assign(groups, groups + length / sizeof(gid_t));
  return credentials;
}

std::optional<std::uint64_t> UnixPeerInode(std::uint64_t ownInode) {
  // unix_diag looks sockets up by a 32-bit inode number.
  if (ownInode == 0 || ownInode > 0xFFFFFFFFu) return std::nullopt;
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  // The kernel answers at once; the time-out only guards against one that
  // never does.
  timeval timeout{1, 0};
  ::setsockopt(diag.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = static_cast<std::uint32_t>(ownInode);
  message.request.udiag_show = UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = ~0u;  // no cookie: looked up by the inode alone
  message.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.Get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(diag.Get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return std::nullopt;
  nlmsghdr header;
  std::memcpy(&header, buffer, sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > static_cast<std::size_t>(n) ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return std::nullopt;
  }
  unix_diag_msg reply;
  std::memcpy(&reply, buffer + NLMSG_HDRLEN, sizeof reply);
  if (reply.udiag_ino != message.request.udiag_ino) return std::nullopt;
  std::size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(unix_diag_msg));
  while (offset + sizeof(rtattr) <= header.nlmsg_len) {
    rtattr attribute;
    std::memcpy(&attribute, buffer + offset, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || offset + attribute.rta_len > header.nlmsg_len) break;
    if (attribute.rta_type == UNIX_DIAG_PEER && attribute.rta_len >= RTA_LENGTH(sizeof(std::uint32_t))) {
      std::uint32_t peer = 0;
      std::memcpy(&peer, buffer + offset + RTA_LENGTH(0), sizeof peer);
      if (peer == 0) return std::nullopt;
      return peer;
    }
    offset += RTA_ALIGN(attribute.rta_len);
  }
  return std::nullopt;
}

}  // namespace platform::pipe
