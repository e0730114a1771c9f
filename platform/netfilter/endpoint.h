// An IPv4 or IPv6 address with a TCP port: the unit the relay and the
// redirect rules speak in. A plain value, ordered and comparable, that turns
// into and from the socket API's sockaddr forms.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::netfilter {

struct Endpoint {
  // AF_INET or AF_INET6; AF_UNSPEC for an empty endpoint.
  int family = AF_UNSPEC;
  // Network byte order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> address{};
  // Host byte order.
  std::uint16_t port = 0;

  static Endpoint V4(std::uint32_t host_order_address, std::uint16_t port);
  static Endpoint Loopback4(std::uint16_t port) { return V4(0x7f000001u, port); }
  static Endpoint Loopback6(std::uint16_t port);

  // "1.2.3.4:80" or "[::1]:80"; none for anything else.
  static std::optional<Endpoint> Parse(std::string_view text);
  // None unless `addr` is an AF_INET or AF_INET6 address of a fitting length.
  static std::optional<Endpoint> FromSockaddr(const sockaddr* addr, socklen_t length);

  bool empty() const { return family == AF_UNSPEC; }
  bool is_v4() const { return family == AF_INET; }
  bool is_v6() const { return family == AF_INET6; }
  // 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
  bool IsLoopback() const;
  // 0.0.0.0, :: or ::ffff:0.0.0.0, which a connect() takes as this host.
  bool IsUnspecifiedAddress() const;

  // The address alone: "1.2.3.4" or "::1".
  std::string AddressText() const;
  // "1.2.3.4:80" or "[::1]:80"; "" when empty.
  std::string ToString() const;
  // Fills `storage` and returns the length to pass to bind()/connect(); 0
  // when the endpoint is empty.
  socklen_t ToSockaddr(sockaddr_storage* storage) const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// The local or the peer endpoint of a socket; none when it cannot be read.
std::optional<Endpoint> LocalEndpointOf(int fd);
std::optional<Endpoint> PeerEndpointOf(int fd);

}  // namespace platform::netfilter
