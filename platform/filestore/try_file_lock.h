// A lock on a lock file beside shared data that never waits: it is taken at
// once or not at all, so a thread that serves others never hangs on a lock
// that another process (or another user) holds. Readers and appenders take
// it shared, a writer that replaces the data takes it exclusive.
//
// The lock file is opened read-only, so every user who may read it can lock
// it, whoever made it. It is made when missing for its owner and its
// folder's group (0660 whatever the umask; in a group folder every member
// opens it, nobody else), never through a link; anything but a plain file in
// its place is refused.
#pragma once

#include <filesystem>

#include "platform/base/unique_fd.h"

namespace platform::filestore {

class TryFileLock {
 public:
  enum class Kind { kShared, kExclusive };

  TryFileLock(const std::filesystem::path& lockFile, Kind kind);
  ~TryFileLock();
  TryFileLock(const TryFileLock&) = delete;
  TryFileLock& operator=(const TryFileLock&) = delete;

  bool IsHeld() const { return m_fd.Valid(); }
  // Not held because someone else holds the lock now (not because the lock
  // file could not be made or opened).
  bool WasBusy() const { return m_busy; }

 private:
  UniqueFd m_fd;  // closing the last descriptor drops the lock
  bool m_busy = false;
};

}  // namespace platform::filestore
