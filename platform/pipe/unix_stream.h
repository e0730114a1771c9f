// A Unix stream socket reached by its path and driven with bounded waits,
// for a caller that keeps the bare descriptor itself: the socket filter's
// link to a member's client lives inside programs that may close the
// descriptor behind the filter's back, so it decides for itself when the
// number is still its own (platform/base/file_identity.h) and the socket
// here is never wrapped in an owner that would close it unasked.
//
// The socket does not block and is closed on exec; every call that waits
// polls for at most its time-out, through signals. Failures are errno
// values (0: none), for the caller's own message.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform::pipe {

// Whether `path` is a name a Unix socket can be reached by: not empty, and
// short enough for a socket address.
bool FitsUnixSocketAddress(const std::string& path);

// A new Unix stream socket, non-blocking and closed on exec. Invalid on
// failure, with the errno value in `error`.
UniqueFd OpenUnixStreamSocket(int& error);

// Connects `fd` (from OpenUnixStreamSocket) to the socket at `path`. A
// listener whose queue is full answers EAGAIN, and room comes as it
// accepts: that is tried again every 10 ms until `timeoutMs` has passed.
// 0, or the errno value of the last attempt.
int ConnectUnixStream(int fd, const std::string& path, int timeoutMs);

// Sends `bytes` whole within `timeoutMs` (never raising SIGPIPE); false
// when the time runs out, the peer hung up or the socket failed.
bool SendWithin(int fd, std::string_view bytes, int timeoutMs);

// Waits up to `timeoutMs` for bytes and appends what one read gives to
// `bytes`; false on time-out, error or a closed connection.
bool ReceiveWithin(int fd, std::string& bytes, int timeoutMs);

}  // namespace platform::pipe
