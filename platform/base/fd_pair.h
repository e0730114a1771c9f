// OpenPipe, OpenSocketPair: the two ends of a new pipe or socket pair, each
// with its owner (UniqueFd) from the start. False, with errno set and both
// owners empty, when the system refuses.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/unique_fd.h"

namespace platform {

// `flags` as pipe2 takes them (O_CLOEXEC, O_NONBLOCK; 0: as pipe).
inline bool OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd, int flags = 0) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) {
    readEnd.Reset();
    writeEnd.Reset();
    return false;
  }
  readEnd.Reset(ends[0]);
  writeEnd.Reset(ends[1]);
  return true;
}

// `type` as socketpair takes it (SOCK_STREAM, with SOCK_CLOEXEC or
// SOCK_NONBLOCK added as wanted), in the AF_UNIX family.
inline bool OpenSocketPair(UniqueFd& one, UniqueFd& other, int type = SOCK_STREAM) {
  int ends[2];
  if (::socketpair(AF_UNIX, type, 0, ends) != 0) {
    one.Reset();
    other.Reset();
    return false;
  }
  one.Reset(ends[0]);
  other.Reset(ends[1]);
  return true;
}

}  // namespace platform
