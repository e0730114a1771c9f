// Who answers on a loopback TCP connection that this process made: the user
// that made the accepted socket at the other end, and the process holding
// it. A program that hands a secret to a local server must know the server
// is the one it means and not a program that took the port first
// (a squatter of another user, or one of its own user's programs).
//
// A process that made itself non-dumpable, as the suite's client does,
// hides its descriptors and program from other processes of its own user:
// the socket is then found in no process that can be read, and the answer
// says so (kHidden), so the caller decides what that is worth.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::netfilter {

enum class ListenerVerdict {
  kProgram,       // the socket is held by a process running `program`
  kOtherUser,     // the socket was made by another user
  kOtherProgram,  // a readable process runs another program
  kHidden,        // made by `uid`, held by no process that can be read
  kUnknown,       // the socket was not found (or not accepted in time)
};

const char* ListenerVerdictName(ListenerVerdict verdict);

struct ListenerCheck {
  ListenerVerdict verdict = ListenerVerdict::kUnknown;
  std::uint32_t uid = 0;
  pid_t pid = 0;
  std::string executable;
};

// Checks the peer of the connected loopback socket `fd`: made by `uid` and
// held by a process whose executable is the file `program` (the same file,
// by device and inode). Waits, for a bounded time, for the server to have
// accepted the connection: only then does its socket belong to a process.
ListenerCheck CheckLoopbackListener(int fd, std::uint32_t uid, const std::filesystem::path& program);

}  // namespace platform::netfilter
