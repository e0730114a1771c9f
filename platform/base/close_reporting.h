// CloseReporting: closes what a UniqueFd holds and says whether the close
// succeeded. A write the file system deferred can fail only at the close, so
// a writer that must know its data landed closes through this.
#pragma once

#include <unistd.h>

#include "platform/base/unique_fd.h"

namespace platform {

// True when the close succeeded or nothing was held; `fd` holds nothing after.
inline bool CloseReporting(UniqueFd& fd) {
  const int old = fd.Release();
  return old < 0 || ::close(old) == 0;
}

}  // namespace platform
