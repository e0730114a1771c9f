// Who a process runs as and which login session it belongs to, read from
// /proc (see process_list.h for where that is).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::process {

// The login session of a process. The kernel's audit session id is set by
// the login (pam_loginuid) and inherited by every process of the login, even
// across setsid(); where a process has none, its Unix session id (getsid)
// stands in. The two kinds are never equal to each other.
struct SessionId {
  enum class Kind : std::uint8_t { kAudit, kUnix };
  Kind kind = Kind::kUnix;
  std::uint32_t number = 0;

  friend bool operator==(const SessionId&, const SessionId&) = default;
};

// The credentials of a process at the moment they were read.
struct ProcessCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;  // effective: the user the process acts as
  std::uint32_t gid = 0;  // effective
  std::vector<std::uint32_t> groups;
  SessionId session;
};

// nullopt when the process does not exist, has ended or its files cannot be
// read.
std::optional<ProcessCredentials> ReadProcessCredentials(std::uint32_t pid);
std::optional<SessionId> ReadProcessSession(std::uint32_t pid);

}  // namespace platform::process
