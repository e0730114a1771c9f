#include "platform/netfilter/original_destination.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

namespace platform::netfilter {

std::optional<Endpoint> OriginalDestinationOf(int accepted_fd) {
  const auto local = LocalEndpointOf(accepted_fd);
  if (!local) return std::nullopt;
  return OriginalDestinationOf(accepted_fd, *local);
}

std::optional<Endpoint> OriginalDestinationOf(int accepted_fd, const Endpoint& local) {
  if (local.empty()) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc;
  if (local.is_v6()) {
    rc = getsockopt(accepted_fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len);
  } else {
    rc = getsockopt(accepted_fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  }
  if (rc != 0) return std::nullopt;
  auto original = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  // Without a nat translation conntrack reports the socket's own address.
  if (!original || *original == local) return std::nullopt;
  return original;
}

}  // namespace platform::netfilter
