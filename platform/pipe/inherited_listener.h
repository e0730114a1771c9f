// The listener socket that the suite's launcher hands to a client program it
// starts. A user's listener pipe lies in root's folder (pipe_name.h), where
// no program of the user can make a socket (but the user may connect to
// its own); the launcher binds it there as root and passes it to the client
// as an open descriptor, named by the
// variable KS_LISTENER_FD in the client's environment, and the client only
// listens on it. A client that the user started another way has none, and
// so cannot serve the pipe.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/base/unique_fd.h"

namespace platform::pipe {

inline constexpr const char* kListenerFdVariable = "KS_LISTENER_FD";

// Looks at the socket named by KS_LISTENER_FD at the start of the program:
// kept for the listener when it is a bound Unix stream socket that nobody
// listens on yet, made close-on-exec (the variable stays until the listener
// claims it); otherwise the variable is removed. Returns the descriptor kept
// (-1: none), so that the caller can keep it while it closes the other
// sockets it inherited.
int TakeInheritedListener();

// The inherited socket when it is bound at `socketPath`, handed out once
// (the variable is removed); invalid otherwise.
UniqueFd ClaimInheritedListener(const std::filesystem::path& socketPath);

// The launcher's side (root only): a fresh socket bound at the listener
// pipe of `uid` in root's folder for that user, not listening yet, whatever
// lay at that name before removed; `inode` (may be null) gets the socket's
// own inode (the one its holders' descriptors name). Invalid on failure.
UniqueFd BindListenerSocket(std::uint32_t uid, std::uint64_t* inode);

// Makes the socket just bound at `socketPath` (in root's folder for `uid`)
// the user's, so that the user's own programs may connect to it (the folder
// lets them pass, never make a socket). Done through the folder's
// descriptor, never following a link. False when it could not be done.
bool GiveSocketToUser(const std::filesystem::path& socketPath, std::uint32_t uid);

}  // namespace platform::pipe
