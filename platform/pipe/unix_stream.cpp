#include "platform/pipe/unix_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>

#include "platform/thread/tick_count.h"

namespace platform::pipe {
namespace {

std::int64_t NowMs() { return static_cast<std::int64_t>(GetTickCount64()); }

// Waits for `events` on `fd` for at most `timeoutMs`, through signals; the
// events that came, 0 on time-out or failure.
int WaitForStream(int fd, short events, int timeoutMs) {
  const std::int64_t end = NowMs() + timeoutMs;
  for (;;) {
    pollfd entry{fd, events, 0};
    const std::int64_t left = end - NowMs();
    const int rc = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    return entry.revents;
  }
}

}  // namespace

bool FitsUnixSocketAddress(const std::string& path) {
  return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
}

UniqueFd OpenUnixStreamSocket(int& error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  error = fd ? 0 : errno;
  return fd;
}

int ConnectUnixStream(int fd, const std::string& path, int timeoutMs) {
  if (!FitsUnixSocketAddress(path)) return ENAMETOOLONG;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const std::int64_t end = NowMs() + timeoutMs;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || NowMs() >= end) return errno;
    Sleep(10);
  }
  return 0;
}

bool SendWithin(int fd, std::string_view bytes, int timeoutMs) {
  const std::int64_t end = NowMs() + timeoutMs;
  while (!bytes.empty()) {
    const std::int64_t left = end - NowMs();
    if (left <= 0) return false;
    const int events = WaitForStream(fd, POLLOUT, static_cast<int>(left));
    if ((events & POLLOUT) == 0 || (events & (POLLERR | POLLHUP)) != 0) return false;
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool ReceiveWithin(int fd, std::string& bytes, int timeoutMs) {
  const int events = WaitForStream(fd, POLLIN, timeoutMs);
  if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
}

}  // namespace platform::pipe
