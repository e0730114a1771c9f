#include "platform/netdev/frame_port.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

namespace platform::netdev {
namespace {

std::string Why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool CopyName(const std::string& name, char (&out)[IFNAMSIZ]) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  std::memset(out, 0, sizeof out);
  std::memcpy(out, name.data(), name.size());
  return true;
}

}  // namespace

FramePort FramePort::OpenDevice(const std::string& device, std::string* error) {
  const unsigned index = if_nametoindex(device.c_str());
  if (index == 0) {
    *error = Why(("no device " + device).c_str());
    return {};
  }
  UniqueFd fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!fd) {
    *error = Why("packet socket");
    return {};
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = Why("bind to the device");
    return {};
  }
  packet_mreq membership{};
  membership.mr_ifindex = static_cast<int>(index);
  membership.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd.Get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    *error = Why("promiscuous mode");
    return {};
  }
  const int on = 1;
  // Our own sends must not come back as received frames.
  if (setsockopt(fd.Get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0) {
    *error = Why("ignoring outgoing frames");
    return {};
  }
  // The kernel takes an 802.1Q tag out of a received frame before a packet
  // socket sees it; the auxiliary data gives it back, so that the frame can
  // be handed on as it came.
  if (setsockopt(fd.Get(), SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
    *error = Why("auxiliary data");
    return {};
  }
  const int buffer = 4 << 20;
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  FramePort port(std::move(fd), device);
  port.m_vlanAuxData = true;
  return port;
}

FramePort FramePort::CreateTap(const std::string& name, std::string* error) {
  UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    *error = Why("/dev/net/tun");
    return {};
  }
  ifreq request{};
  if (!CopyName(name, request.ifr_name)) {
    *error = "bad device name " + name;
    return {};
  }
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(fd.Get(), TUNSETIFF, &request) != 0) {
    *error = Why("TUNSETIFF");
    return {};
  }
  return FramePort(std::move(fd), name);
}

long FramePort::Receive(std::uint8_t* buffer, std::size_t capacity, int waitMs) {
  pollfd p{m_fd.Get(), POLLIN, 0};
  const int ready = poll(&p, 1, waitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
  if (ready < 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
  if (m_vlanAuxData) return ReceiveWithTag(buffer, capacity);
  const ssize_t n = read(m_fd.Get(), buffer, capacity);
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  return static_cast<long>(n);
}

long FramePort::ReceiveWithTag(std::uint8_t* buffer, std::size_t capacity) {
  constexpr std::size_t kAddresses = 12;
  constexpr std::size_t kTag = 4;
  if (capacity < kAddresses + kTag) return -1;
  // Read behind the room a tag takes, so that it can be put back in place.
  iovec data{buffer + kTag, capacity - kTag};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(m_fd.Get(), &message, MSG_TRUNC);
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  // A frame longer than the buffer is not handed on cut.
  if (static_cast<std::size_t>(n) > capacity - kTag || (message.msg_flags & MSG_TRUNC) != 0) return 0;
  const tpacket_auxdata* aux = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
      aux = reinterpret_cast<const tpacket_auxdata*>(CMSG_DATA(c));
    }
  }
  const bool tagged = aux != nullptr && ((aux->tp_status & TP_STATUS_VLAN_VALID) != 0 || aux->tp_vlan_tci != 0);
  if (!tagged || static_cast<std::size_t>(n) < kAddresses) {
    std::memmove(buffer, buffer + kTag, static_cast<std::size_t>(n));
    return static_cast<long>(n);
  }
  const std::uint16_t tpid = (aux->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux->tp_vlan_tpid : ETH_P_8021Q;
  std::memmove(buffer, buffer + kTag, kAddresses);
  buffer[kAddresses] = static_cast<std::uint8_t>(tpid >> 8);
  buffer[kAddresses + 1] = static_cast<std::uint8_t>(tpid);
  buffer[kAddresses + 2] = static_cast<std::uint8_t>(aux->tp_vlan_tci >> 8);
  buffer[kAddresses + 3] = static_cast<std::uint8_t>(aux->tp_vlan_tci);
  return static_cast<long>(n) + static_cast<long>(kTag);
}

bool FramePort::Send(const std::uint8_t* frame, std::size_t bytes) {
  for (;;) {
    const ssize_t n = write(m_fd.Get(), frame, bytes);
    if (n == static_cast<ssize_t>(bytes)) return true;
    if (n < 0 && errno == ENOBUFS) {
      // The device's queue is full for a moment, as a card's would be.
      pollfd p{m_fd.Get(), POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ReadMacAddress(const std::string& device, MacAddress* out) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  if (!fd || !CopyName(device, request.ifr_name) || ioctl(fd.Get(), SIOCGIFHWADDR, &request) != 0) return false;
  std::memcpy(out->data(), request.ifr_hwaddr.sa_data, 6);
  return true;
}

bool DisableOffloads(const std::string& device, std::string* error) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = Why("socket");
    return false;
  }
  for (std::uint32_t command : {ETHTOOL_STXCSUM, ETHTOOL_SRXCSUM, ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO, ETHTOOL_SSG}) {
    ethtool_value value{command, 0};
    ifreq request{};
    if (!CopyName(device, request.ifr_name)) {
      *error = "bad device name " + device;
      return false;
    }
    request.ifr_data = reinterpret_cast<char*>(&value);
    // A device that has no such offload refuses to change it; that is fine.
    if (ioctl(fd.Get(), SIOCETHTOOL, &request) != 0 && errno != EOPNOTSUPP && errno != EINVAL) {
      *error = Why(("offloads of " + device).c_str());
      return false;
    }
  }
  return true;
}

FramePort FramePort::OpenDeviceIn(const std::string& namespacePath, const std::string& device, std::string* error) {
  UniqueFd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  UniqueFd other(open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!home || !other || setns(other.Get(), CLONE_NEWNET) != 0) {
    *error = Why(("network namespace " + namespacePath).c_str());
    return {};
  }
  // The socket stays tied to the device's namespace after the thread goes back.
  FramePort port = OpenDevice(device, error);
  if (setns(home.Get(), CLONE_NEWNET) != 0) {
    *error = Why("returning to the first network namespace");
    return {};
  }
  return port;
}

}  // namespace platform::netdev
