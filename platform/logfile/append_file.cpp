#include "platform/logfile/append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::filesystem::path& path) { return OpenWithMode(path, false); }

bool AppendFile::OpenPrivate(const std::filesystem::path& path) { return OpenWithMode(path, true); }

bool AppendFile::OpenWithMode(const std::filesystem::path& path, bool privateFile) {
  Close();
  // O_NONBLOCK only for the open itself, which would otherwise wait for a
  // reader when a FIFO stands in the file's place.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                privateFile ? 0600 : 0644);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, O_APPEND) == 0;
  if (ok && privateFile) {
    ok = st.st_uid == geteuid() && ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0);
  }
  if (!ok) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void AppendFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool AppendFile::Append(std::string_view record) {
  if (fd_ < 0) return false;
  const char* data = record.data();
  std::size_t left = record.size();
  // One write places the whole record. Only when the kernel takes part of it
  // (interrupted, disk full) is the rest written after it.
  while (left > 0) {
    ssize_t n = write(fd_, data, left);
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

}  // namespace platform
