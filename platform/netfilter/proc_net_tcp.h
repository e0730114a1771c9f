// Rows of /proc/net/tcp and /proc/net/tcp6, the kernel's text table of TCP
// sockets: the fallback for finding a socket's owner where sock_diag is not
// available.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/netfilter/endpoint.h"

namespace platform::netfilter {

struct ProcNetTcpRow {
  Endpoint local;
  Endpoint remote;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// One data row ("  0: 0100007F:1F90 00000000:0000 0A ... uid timeout inode");
// none for the header line or anything malformed. A text of several lines
// is read up to its first line feed. `family` (AF_INET for tcp,
// AF_INET6 for tcp6) tells how wide the addresses are.
std::optional<ProcNetTcpRow> ParseProcNetTcpRow(std::string_view line, int family);

// The row of the socket whose local and remote endpoints are the given ones,
// from the whole text of the table; malformed rows are skipped.
std::optional<ProcNetTcpRow> FindProcNetTcpRow(std::string_view table, int family, const Endpoint& local,
                                               const Endpoint& remote);

}  // namespace platform::netfilter
