#include "platform/http/testing/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/fd_pair.h"

namespace platform::http::testing {
namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Fd ListenOnLoopback(std::uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fd();
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  if (::listen(fd.get(), 16) != 0) return Fd();
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return Fd();
  port = ntohs(address.sin_port);
  return fd;
}

std::uint16_t UnusedLoopbackPort() {
  std::uint16_t port = 0;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackAddress(0);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  port = ntohs(address.sin_port);
  return port;
}

Fd ConnectToLoopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fd();
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  return fd;
}

bool WaitReadable(int fd, int wake, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  const nfds_t count = wake >= 0 ? 2 : 1;
  int rc;
  do {
    rc = ::poll(fds, count, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  if (count == 2 && (fds[1].revents & POLLIN) != 0) return false;
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

long ReceiveSome(int fd, std::string& out, std::size_t max) {
  char buffer[4096];
  if (max > sizeof buffer) max = sizeof buffer;
  ssize_t got;
  do {
    got = ::recv(fd, buffer, max, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
  return static_cast<long>(got);
}

Waker::Waker() { OpenPipe(m_read, m_write, O_CLOEXEC); }

Waker::~Waker() = default;

void Waker::Wake() {
  const char byte = 1;
  if (m_write) {
    [[maybe_unused]] ssize_t ignored = ::write(m_write.Get(), &byte, 1);
  }
}

}  // namespace platform::http::testing
