// Who owns the program side of a relayed connection: the uid that made the
// socket, the process that holds it and that process's executable.
//
// The uid and the socket's inode come from the kernel's sock_diag netlink
// interface, by an exact lookup of the socket's endpoints (with
// /proc/net/tcp[6] as the fallback). The process is found by the inode among
// the descriptors under /proc/<pid>/fd, looking first at the process that
// owned the previous connection, then at the processes of the same uid, then
// at all. A socket that several processes share (after fork) is reported for
// the first one found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/netfilter/endpoint.h"

namespace platform::netfilter {

struct SocketOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  pid_t pid = 0;           // 0 when no process holds the socket any more
  std::string executable;  // the link /proc/<pid>/exe; "" when unknown
};

// Finds sockets' owners; keeps a hint of the last process found, so use one
// finder per thread.
class SocketOwnerFinder {
 public:
  // `proc_root` lets tests point at a made-up /proc.
  explicit SocketOwnerFinder(std::filesystem::path proc_root = "/proc") : proc_root_(std::move(proc_root)) {}

  // The owner of the TCP socket whose own endpoint is `local` and whose peer
  // is `remote` (for a redirected connection: the relay's peer, and the
  // original destination). None when no such socket exists any more.
  std::optional<SocketOwner> Find(const Endpoint& local, const Endpoint& remote);

  // The process holding the socket `inode`, preferring processes of `uid`;
  // 0 when none does.
  pid_t FindPidOfSocket(std::uint64_t inode, std::uint32_t uid);

 private:
  bool ProcessHoldsSocket(pid_t pid, const std::string& link) const;

  std::filesystem::path proc_root_;
  pid_t last_pid_ = 0;
};

// The uid and inode of the socket by sock_diag; none when the lookup fails or
// finds nothing.
std::optional<SocketOwner> LookupSocketBySockDiag(const Endpoint& local, const Endpoint& remote);

}  // namespace platform::netfilter
