// Who is behind a pipe, beyond the uid the kernel gives: root's side of a
// pipe trusts a user's process only when it is that user's genuine client
// (platform/process/genuine_process.h): the process the suite started for
// the user, running its program untouched, alone with its socket.
//
// Two sides:
// - a service pipe's server (the update service, the core's request pipe)
//   judges the process that sent a request: JudgeClientPeer;
// - the core, the client of each user's listener pipe, judges the process
//   that serves it. The full check (VerifyListenerServer) reads every
//   process's descriptors, so it runs where waiting is allowed, once per
//   client program; each connection then only compares the listening
//   process with the one found genuine (IsRightfulServer, pipe_client.h).
//   A listener of root's own passes: only root can make the socket, and
//   root is trusted as it is.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/pipe/pipe_connection.h"
#include "platform/process/genuine_process.h"

namespace platform::pipe {

// The verdict on the process that sent a request on a connection whose peer
// is `peer` (taken while the connection is open): the genuine client of its
// user, the only holder of the connection's other end. kGone when the
// kernel gave no credentials or the other end cannot be found.
process::GenuineVerdict JudgeClientPeer(const PeerCredentials& peer);

// Whether the process behind a connection that came from this process's own
// user runs `program` (the very file, process/program_file.h: never a path
// its namespace shows), a file only root may change, and nothing traces it. The client asks this of the configuration
// tool on its listener pipe. A process of the same user can do more than
// this sees (hide itself, load code of its own into that program), so the
// server gives such a peer only what the program's requests need.
bool IsOwnUsersProgramPeer(const PeerCredentials& peer, const std::filesystem::path& program);

// Checks the client that the suite started for `uid` (its record) as the
// server of that user's listener pipe; when genuine, its connections pass
// from now on, as long as it runs. Otherwise no process of the user passes
// until a later check finds one.
process::GenuineVerdict VerifyListenerServer(std::uint32_t uid);
// No process of `uid` passes as its listener's server any more.
void ForgetListenerServer(std::uint32_t uid);
// Whether `pid` is the process found genuine for `uid`, and still runs.
bool IsTrustedListenerServer(std::uint32_t uid, std::int32_t pid);

}  // namespace platform::pipe
