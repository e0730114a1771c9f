#include "platform/filestore/root_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::filestore {
namespace {

constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Root's, and writable by nobody else unless the sticky bit keeps each
// entry its owner's.
bool IsRootsStep(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

bool MoveAside(int folderFd, const std::string& name) {
  for (int i = 0; i < 100; ++i) {
    const std::string aside = ".aside-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    if (::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

UniqueFd EnsureFolderAt(int parentFd, const std::string& name, const WantedFolder& wanted) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool made = ::mkdirat(parentFd, name.c_str(), wanted.mode & 0777) == 0;
    if (!made && errno != EEXIST) return {};
    UniqueFd fd(::openat(parentFd, name.c_str(), kStepFlags));
    struct stat st {};
    if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode) &&
        (wanted.anyOwner || st.st_uid == 0 || st.st_uid == wanted.uid)) {
      if (!made && wanted.keepRootsFolder && st.st_uid == 0) return fd;
      const gid_t gid = wanted.gid ? *wanted.gid : static_cast<gid_t>(-1);
      if ((st.st_uid != wanted.uid || (wanted.gid && st.st_gid != *wanted.gid)) &&
          ::fchown(fd.Get(), wanted.uid, gid) != 0) {
        return {};
      }
      // A folder just made has the mode the umask left it.
      if ((made || (st.st_mode & 07777) != wanted.mode) && ::fchmod(fd.Get(), wanted.mode) != 0) return {};
      return fd;
    }
    if (!MoveAside(parentFd, name)) return {};
  }
  return {};
}

UniqueFd OpenRootsFolder(const std::filesystem::path& folder, bool make) {
  if (!folder.is_absolute()) return {};
  UniqueFd at(::open("/", kStepFlags));
  if (!at || !IsRootsStep(at.Get())) return {};
  for (const std::filesystem::path& step : folder.relative_path()) {
    const std::string name = step.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return {};
    const bool made = make && ::mkdirat(at.Get(), name.c_str(), 0755) == 0;
    if (make && !made && errno != EEXIST) return {};
    UniqueFd next(::openat(at.Get(), name.c_str(), kStepFlags));
    // Open to everyone whatever the umask: the members reach what lies below.
    if (made && next) ::fchmod(next.Get(), 0755);
    if (!next || !IsRootsStep(next.Get())) return {};
    at = std::move(next);
  }
  return at;
}

}  // namespace platform::filestore
