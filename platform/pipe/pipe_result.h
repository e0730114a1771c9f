// The outcome of every pipe operation, one value per cause, so that a caller
// can tell a missing server from a slow one, a cancel from a time-out, and a
// peer that hung up from one that answered with an empty message.
#pragma once

#include "platform/base/win_types.h"

namespace platform::pipe {

enum class PipeResult {
  Ok,
  InvalidName,    // the name is empty, could leave its folder, or names no known user
  PathTooLong,    // the socket path does not fit a Unix socket address
  NoServer,       // nothing listens on the name (still so when the wait ended)
  Busy,           // a server listens but took no connection within the wait;
                  // for a listener: a live server already serves the name
  AccessDenied,   // the folder or the socket path belongs to someone else
  TimedOut,       // the time limit passed mid-operation (also half a frame, then silence)
  Cancelled,      // the caller's cancel or stop event was set
  PeerClosed,     // the peer hung up before a whole message was through
  TooLarge,       // the message is larger than the endpoint's maximum
  NotConnected,   // the connection or listener is not open
  IoError,        // any other system failure; LastSystemError() has the errno
};

// The Win32 error number a named pipe reports for the same cause
// (ERROR_SUCCESS for Ok).
DWORD ToWin32Error(PipeResult result);

// A short English name for logs ("NoServer").
const char* PipeResultName(PipeResult result);

}  // namespace platform::pipe
