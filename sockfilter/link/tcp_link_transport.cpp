#include "sockfilter/link/tcp_link_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/unique_fd.h"
#include "sockfilter/link/listener_owner.h"

namespace sockfilter {
namespace {

// Waits for `events` on `fd` for at most `timeoutMs`, through signals.
int WaitFor(int fd, short events, int timeoutMs, std::int64_t (*now)()) {
  const std::int64_t end = now() + timeoutMs;
  for (;;) {
    pollfd entry{fd, events, 0};
    const std::int64_t left = end - now();
    const int rc = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    return entry.revents;
  }
}

std::int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::int64_t TcpLinkTransport::NowMs() { return MonotonicMs(); }

void TcpLinkTransport::PauseMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int TcpLinkTransport::Connect(std::uint16_t port, bool& refused) {
  refused = false;
  platform::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  const int fd = owned.Get();
  if (fd < 0) {
    m_lastError = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (m_options.noteSocket) m_options.noteSocket(fd, true);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = rc == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    const int events = WaitFor(fd, POLLOUT, m_options.connectTimeoutMs, &MonotonicMs);
    error = ETIMEDOUT;
    if (events != 0) {
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
  }
  if (error != 0) {
    refused = error == ECONNREFUSED;
    m_lastError = std::string("connect: ") + std::strerror(error);
    if (m_options.noteSocket) m_options.noteSocket(fd, false);
    return -1;
  }
  const auto owner = PeerSocketUid(fd);
  if (!owner || !IsRightfulListener(*owner, m_options.uid)) {
    m_lastError = owner ? "the listener is user " + std::to_string(*owner) + "'s" : "the listener's owner is unknown";
    if (m_options.noteSocket) m_options.noteSocket(fd, false);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return owned.Release();
}

LinkTransport::OpenResult TcpLinkTransport::Open() {
  Close();
  const std::uint16_t port = m_options.port ? m_options.port() : 0;
  if (port == 0) {
    m_lastError = "no request port";
    return OpenResult::NotReached;
  }
  bool refused = false;
  int fd = Connect(port, refused);
  if (fd < 0 && refused && m_options.startClient) {
    const std::int64_t now = NowMs();
    if (m_lastStartMs < 0 || now - m_lastStartMs >= m_options.startIntervalMs) {
      m_lastStartMs = now;
      bool missing = false;
      if (!m_options.startClient(missing)) {
        m_lastError = missing ? "no client program to start" : "the client program could not be started";
        return OpenResult::StartFailed;
      }
      // The started client needs a moment to listen.
      const std::int64_t end = NowMs() + m_options.startWaitMs;
      while (fd < 0 && refused && NowMs() < end) {
        PauseMs(50);
        fd = Connect(port, refused);
      }
    }
  }
  if (fd < 0) return OpenResult::NotReached;
  struct stat st {};
  fstat(fd, &st);
  m_device = st.st_dev;
  m_inode = st.st_ino;
  m_fd.store(fd);
  return OpenResult::Open;
}

void TcpLinkTransport::Close() {
  const int fd = m_fd.exchange(-1);
  if (fd < 0) return;
  if (m_options.noteSocket) m_options.noteSocket(fd, false);
  // Only while it is still our socket: the number may be the program's now.
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode) {
    platform::UniqueFd ours(fd);
  }
}

bool TcpLinkTransport::IsOpen() const {
  const int fd = m_fd.load();
  if (fd < 0) return false;
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode;
}

void TcpLinkTransport::ForgetIfLink(int fd) {
  int expected = fd;
  if (fd >= 0 && m_fd.compare_exchange_strong(expected, -1) && m_options.noteSocket) m_options.noteSocket(fd, false);
}

void TcpLinkTransport::DropAfterFork() {
  // The child's copy of the parent's socket.
  platform::UniqueFd inherited(m_fd.exchange(-1));
  m_lastStartMs = -1;
}

bool TcpLinkTransport::Send(std::string_view bytes) {
  if (!IsOpen()) {
    m_fd.store(-1);
    return false;
  }
  const int fd = m_fd.load();
  const std::int64_t end = NowMs() + m_options.sendTimeoutMs;
  while (!bytes.empty()) {
    const std::int64_t left = end - NowMs();
    if (left <= 0) return false;
    const int events = WaitFor(fd, POLLOUT, static_cast<int>(left), &MonotonicMs);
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

bool TcpLinkTransport::Receive(std::string& bytes) {
  if (!IsOpen()) {
    m_fd.store(-1);
    return false;
  }
  const int fd = m_fd.load();
  const int events = WaitFor(fd, POLLIN, m_options.receiveTimeoutMs, &MonotonicMs);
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

}  // namespace sockfilter
