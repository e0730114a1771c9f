#include "platform/filestore/try_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/unique_fd.h"

namespace platform::filestore {

TryFileLock::TryFileLock(const std::filesystem::path& lockFile, Kind kind) {
  constexpr mode_t kMode = 0660;
  UniqueFd fd(::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kMode));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The umask narrowed a lock file we made: widen it, or another member
  // could not open it.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != kMode) (void)::fchmod(fd.Get(), kMode);
  const int operation = (kind == Kind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd.Get(), operation) != 0) {
    if (errno == EINTR) continue;
    m_busy = errno == EWOULDBLOCK;
    return;
  }
  m_fd = std::move(fd);
}

TryFileLock::~TryFileLock() = default;

}  // namespace platform::filestore
