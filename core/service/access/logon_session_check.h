// Whether a request pipe's peer owns a logon session: the check that the
// "ap" request "StopAccessProtection" must pass before it is carried out
// (the caller logs the request and the answer).
//
// This only slows an attacker down: the watched user's own client is the
// sender by design, so the watched user can always send the request.
#pragma once

#include <cstdint>

namespace core::service {

// True when the process `pid` still runs as `uid` (the peer's credentials,
// from SO_PEERCRED) and belongs to an interactive logon session of that
// user. False for a process that has ended, changed its user, or runs
// outside any such session (a service, a cron job, a detached daemon).
bool PeerOwnsLogonSession(std::uint32_t uid, std::uint32_t pid);

// The check for the request "StopAccessProtection" from the peer `uid`/`pid`,
// with a status line in the core debug log that names the peer and the
// answer. True when the request may be carried out.
bool AcceptStopAccessProtection(std::uint32_t uid, std::uint32_t pid);

}  // namespace core::service
