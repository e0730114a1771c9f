#include "platform/netfilter/testing/tcp_segments.h"

// The kernel's own tcp_info: the C library's lacks the segment counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform::netfilter::testing {

std::optional<std::uint32_t> SegmentsWithoutDataIn(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
    return std::nullopt;
  }
  return info.tcpi_segs_in - info.tcpi_data_segs_in;
}

}  // namespace platform::netfilter::testing
