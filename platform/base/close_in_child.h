// CloseInChild: closes a descriptor in a process forked from a threaded one,
// between the fork and its exec or _exit. There no owner's destructor runs
// and only async-signal-safe calls may be made, so the close is by hand;
// everywhere else a descriptor has an owner (UniqueFd).
#pragma once

#include <unistd.h>

namespace platform {

inline void CloseInChild(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
