// Who may start and stop access protection through the request pipe: root,
// and the genuine client of a logged-on user (platform/pipe/
// pipe_peer_check.h; the core starts it outside the user's own sessions),
// which restarts protection after the parent switched filtering back on and
// stops it at the parent's command. Any other program
// of the watched user, the client program run by the user themselves or
// with a library of theirs in it, is refused. Each answer is logged.
#pragma once

#include <cstdint>

#include "platform/pipe/pipe_connection.h"

namespace core::service {

// True when the process `pid` still runs as `uid` (the peer's credentials,
// from SO_PEERCRED) and belongs to an interactive logon session of that
// user. False for a process that has ended, changed its user, or runs
// outside any such session (a service, a cron job, a detached daemon).
bool PeerOwnsLogonSession(std::uint32_t uid, std::uint32_t pid);

// The checks for the requests "StartAccessProtection" and
// "StopAccessProtection" from `peer` (its connection still open), with a
// status line in the core debug log that names the peer and the answer.
// True when the request may be carried out.
bool AcceptStartAccessProtection(const platform::pipe::PeerCredentials& peer);
bool AcceptStopAccessProtection(const platform::pipe::PeerCredentials& peer);

}  // namespace core::service
