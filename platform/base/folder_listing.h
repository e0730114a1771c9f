// FolderListing: reads the entries of a folder the caller holds open. The
// listing reads through a copy of the descriptor, so the caller's stays its
// own, open, and usable for openat; it starts at the folder's first entry
// whatever the copy's shared position was. Closes what it opened when it goes.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>

#include "platform/base/unique_fd.h"

namespace platform {

class FolderListing {
 public:
  // Lists the folder `folderFd` refers to; not Valid (errno set) when it
  // cannot be read as a folder.
  explicit FolderListing(int folderFd) : FolderListing(UniqueFd(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0))) {}
  // Lists the folder `folder` refers to, which it then owns.
  explicit FolderListing(UniqueFd folder) {
    if (!folder) return;
    m_dir = ::fdopendir(folder.Get());
    if (m_dir == nullptr) {
      const int error = errno;
      folder.Reset();
      errno = error;
      return;
    }
    (void)folder.Release();  // the stream closes it
    ::rewinddir(m_dir);
  }
  ~FolderListing() {
    if (m_dir != nullptr) ::closedir(m_dir);
  }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  bool Valid() const { return m_dir != nullptr; }
  explicit operator bool() const { return Valid(); }
  // The next entry ("." and ".." included); null at the end or on an error.
  const dirent* Next() { return ::readdir(m_dir); }
  // The listing's own descriptor (for readlinkat and the like).
  int Fd() const { return ::dirfd(m_dir); }

 private:
  DIR* m_dir = nullptr;
};

}  // namespace platform
