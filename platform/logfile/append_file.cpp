#include "platform/logfile/append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::filesystem::path& path, bool truncate) {
  return OpenWithMode(path, false, truncate);
}

bool AppendFile::OpenPrivate(const std::filesystem::path& path) { return OpenWithMode(path, true, false); }

bool AppendFile::OpenWithMode(const std::filesystem::path& path, bool privateFile, bool truncate) {
  Close();
  // O_NONBLOCK only for the open itself, which would otherwise wait for a
  // reader when a FIFO stands in the file's place. O_TRUNC is left to
  // ftruncate below, after the file is known to be a plain file.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                   privateFile ? 0600 : 0644));
  if (!fd) return false;
  struct stat st {};
  bool ok = fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd.Get(), F_SETFL, O_APPEND) == 0;
  if (ok && privateFile) {
    // A file with a second name may be someone else's file linked into a
    // folder they can write: never closed to them, never appended to.
    ok = st.st_uid == geteuid() && st.st_nlink == 1 &&
         ((st.st_mode & 077) == 0 || fchmod(fd.Get(), st.st_mode & 0700) == 0);
  }
  if (ok && truncate) ok = ftruncate(fd.Get(), 0) == 0;
  if (!ok) return false;
  m_fd = std::move(fd);
  return true;
}

void AppendFile::Close() { m_fd.Reset(); }

bool AppendFile::Append(std::string_view record) {
  if (!m_fd || record.empty()) return false;
  const char* data = record.data();
  std::size_t left = record.size();
  // One write places the whole record. Only when the kernel takes part of it
  // (interrupted, disk full) is the rest written after it.
  while (left > 0) {
    ssize_t n = write(m_fd.Get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t AppendFile::Size() const {
  struct stat st {};
  if (!m_fd || fstat(m_fd.Get(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool AppendFile::IsAt(const std::filesystem::path& path) const {
  struct stat open {};
  struct stat named {};
  if (!m_fd || fstat(m_fd.Get(), &open) != 0 || lstat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace platform
