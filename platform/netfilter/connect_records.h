// Where the kernel's own note of a socket's connect is read: which process
// called connect() on it. A relayed connection's owner is then known without
// looking for its socket among the processes' descriptors (ConnectOwners).
#pragma once

#include <cstdint>
#include <optional>

namespace platform::netfilter {

// The process that called connect() on a socket, as the kernel saw it then.
struct ConnectRecord {
  std::uint32_t tgid = 0;  // its pid, as the initial pid namespace numbers it
  std::uint32_t uid = 0;   // the uid it ran as (real)
  // When it started, in clock ticks after boot (as /proc/<pid>/stat gives
  // it): with the pid, one process for as long as the machine runs.
  std::uint64_t startTicks = 0;
};

class ConnectRecords {
 public:
  virtual ~ConnectRecords() = default;
  // The note of the socket whose cookie (sock_diag's) is `cookie`; none
  // when there is none (the socket connected before the notes began, or
  // its note was dropped for newer ones). Any thread; one system call.
  virtual std::optional<ConnectRecord> Find(std::uint64_t cookie) const = 0;
};

}  // namespace platform::netfilter
