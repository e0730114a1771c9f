#include "platform/process/descriptor_copy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "platform/process/process_identity.h"

namespace platform::process {
namespace {

bool StillRuns(int pidfd) {
  // A pidfd reads as ready once its process has ended.
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

bool IsUnixStreamSocket(int fd) {
  struct stat st {};
  int domain = 0;
  int type = 0;
  socklen_t size = sizeof domain;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) {
    return false;
  }
  size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && domain == AF_UNIX && type == SOCK_STREAM;
}

}  // namespace

UniqueFd CopyUnixStreamSocketOf(std::uint32_t pid, std::uint64_t startTime, int number) {
  if (pid == 0 || number < 0) return {};
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) return {};
  // Read after the pidfd was opened: while the pidfd's process runs, the
  // pid is its, so the start time read here is its too.
  const std::optional<ProcessHandle> handle = ProcessHandle::Open(pid);
  if (!handle || handle->StartTime() != std::optional<std::uint64_t>(startTime)) return {};
  UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.Get(), number, 0)));
  if (!copy || !StillRuns(pidfd.Get()) || !IsUnixStreamSocket(copy.Get())) return {};
  return copy;
}

}  // namespace platform::process
