#include "platform/sink/sink_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/sink/sink_folder.h"
#include "platform/sink/sink_message.h"

namespace platform::sink {

SinkSocket SinkSocket::Bind(int folderFd, std::string_view name) {
  SinkSocket sink;
  UniqueFd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd) return sink;
  const int on = 1;
  if (setsockopt(socketFd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return sink;
  const std::string path = PathInFolder(folderFd, name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return sink;
  std::memcpy(address.sun_path, path.data(), path.size());
  // A name left by an ended program of the same pid (or by this program
  // before it exec'd) is stale: only a socket is removed.
  struct stat old {};
  const std::string entry(name);
  if (fstatat(folderFd, entry.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(old.st_mode)) {
    unlinkat(folderFd, entry.c_str(), 0);
  }
  if (bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return sink;
  sink.m_socket = std::move(socketFd);
  return sink;
}

bool SinkSocket::Receive(SinkDatagram& out) {
  unsigned char bytes[64];
  sockaddr_un from{};
  iovec vector{bytes, sizeof bytes};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    // MSG_TRUNC: the real length of a longer datagram, so that its size is
    // judged whole.
    got = recvmsg(m_socket.Get(), &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  out = SinkDatagram{};
  out.size = static_cast<std::size_t>(got);
  if (out.size <= sizeof bytes) out.message = DecodeBroadcast(std::span<const unsigned char>(bytes, out.size));
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
        header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      out.credentialsKnown = true;
      out.pid = static_cast<std::uint32_t>(credentials.pid);
      out.uid = static_cast<std::uint32_t>(credentials.uid);
    }
  }
  // Every datagram comes with its sender's credentials; an empty read
  // without them is the socket's end (shut down).
  if (got == 0 && !out.credentialsKnown) return false;
  if (message.msg_namelen > sizeof(sa_family_t)) {
    out.senderAddress.assign(reinterpret_cast<const char*>(&from), message.msg_namelen);
  }
  return true;
}

bool SinkSocket::Answer(const SinkDatagram& datagram, std::string_view text) {
  if (datagram.senderAddress.empty() || datagram.senderAddress.size() > sizeof(sockaddr_un)) return false;
  sockaddr_un to{};
  std::memcpy(&to, datagram.senderAddress.data(), datagram.senderAddress.size());
  return sendto(m_socket.Get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&to), static_cast<socklen_t>(datagram.senderAddress.size())) ==
         static_cast<ssize_t>(text.size());
}

}  // namespace platform::sink
