#include "platform/netfilter/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform::netfilter {

Endpoint Endpoint::V4(std::uint32_t host_order_address, std::uint16_t port) {
  Endpoint e;
  e.family = AF_INET;
  const std::uint32_t net = htonl(host_order_address);
  std::memcpy(e.address.data(), &net, 4);
  e.port = port;
  return e;
}

Endpoint Endpoint::Loopback6(std::uint16_t port) {
  Endpoint e;
  e.family = AF_INET6;
  e.address[15] = 1;
  e.port = port;
  return e;
}

std::optional<Endpoint> Endpoint::Parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  int family = AF_INET;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    family = AF_INET6;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  Endpoint e;
  e.family = family;
  e.port = static_cast<std::uint16_t>(port);
  if (inet_pton(family, host.c_str(), e.address.data()) != 1) return std::nullopt;
  return e;
}

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr) return std::nullopt;
  Endpoint e;
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    e.family = AF_INET;
    std::memcpy(e.address.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    e.family = AF_INET6;
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

namespace {
bool IsV4Mapped(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}
}  // namespace

bool Endpoint::IsLoopback() const {
  if (is_v4()) return address[0] == 127;
  if (!is_v6()) return false;
  if (IsV4Mapped(address)) return address[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (address[i] != 0) return false;
  }
  return address[15] == 1;
}

bool Endpoint::IsUnspecifiedAddress() const {
  if (is_v4()) return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
  if (!is_v6()) return false;
  const bool mapped = IsV4Mapped(address);
  for (int i = mapped ? 12 : 0; i < 16; ++i) {
    if (address[i] != 0) return false;
  }
  return true;
}

std::string Endpoint::AddressText() const {
  if (empty()) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, address.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string Endpoint::ToString() const {
  if (empty()) return {};
  const std::string host = AddressText();
  return is_v6() ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
}

socklen_t Endpoint::ToSockaddr(sockaddr_storage* storage) const {
  std::memset(storage, 0, sizeof *storage);
  if (is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, address.data(), 4);
    std::memcpy(storage, &in, sizeof in);
    return sizeof in;
  }
  if (is_v6()) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, address.data(), 16);
    std::memcpy(storage, &in6, sizeof in6);
    return sizeof in6;
  }
  return 0;
}

std::optional<Endpoint> LocalEndpointOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

std::optional<Endpoint> PeerEndpointOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace platform::netfilter
