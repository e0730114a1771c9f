#include "platform/tcp/tcp_stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/read_file.h"

#include "platform/netfilter/original_destination.h"

namespace platform::tcp {
namespace {

// The first IPv4 address of `host`, as getaddrinfo gives it.
bool ResolveFirst(std::string_view host, std::uint16_t port, sockaddr_in* out, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (error) *error = std::string("getaddrinfo: ") + gai_strerror(rc);
    return false;
  }
  std::memcpy(out, found->ai_addr, sizeof(*out));
  freeaddrinfo(found);
  return true;
}

}  // namespace

TcpStream::TcpStream(TcpStream&& other) noexcept {
  std::lock_guard guard(other.m_lock);
  m_fd = std::move(other.m_fd);
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    Close();
    std::scoped_lock guard(m_lock, other.m_lock);
    m_fd = std::move(other.m_fd);
  }
  return *this;
}

TcpStream TcpStream::Connect(std::string_view host, std::uint16_t port, std::string* error, int timeoutMs) {
  sockaddr_in address{};
  if (!ResolveFirst(host, port, &address, error)) return {};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  TcpStream stream(fd);
  if (timeoutMs > 0) {
    // Linux applies the send time-out to connect as well.
    const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (error) *error = std::string("connect: ") + std::strerror(errno);
    return {};
  }
  return stream;
}

std::optional<std::string> TcpStream::ResolveIPv4(std::string_view host) {
  sockaddr_in address{};
  if (!ResolveFirst(host, 0, &address, nullptr)) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text))) return std::nullopt;
  return std::string(text);
}

bool TcpStream::Valid() const {
  std::lock_guard guard(m_lock);
  return m_fd.Valid();
}

int TcpStream::Handle() const {
  std::lock_guard guard(m_lock);
  return m_fd.Get();
}

long TcpStream::Receive(char* buffer, std::size_t size) {
  // Only the owning thread closes the descriptor, so it stays ours while
  // we wait here unlocked.
  const int fd = Handle();
  if (fd < 0 || size == 0) return -1;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool TcpStream::SendAll(std::string_view bytes) {
  const int fd = Handle();
  if (fd < 0) return false;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool TcpStream::ReadableNow() const {
  const int fd = Handle();
  if (fd < 0) return false;
  pollfd ready{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&ready, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 1;
}

void TcpStream::SetNoDelay() {
  const int fd = Handle();
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void TcpStream::SetTimeouts(int receiveMs, int sendMs) {
  const int fd = Handle();
  if (fd < 0) return;
  const timeval receive{receiveMs / 1000, (receiveMs % 1000) * 1000};
  const timeval send{sendMs / 1000, (sendMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof(receive));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send));
}

void TcpStream::Shutdown() {
  std::lock_guard guard(m_lock);
  if (m_fd) ::shutdown(m_fd.Get(), SHUT_RDWR);
}

void TcpStream::Close() {
  std::lock_guard guard(m_lock);
  m_fd.Reset();
}

std::optional<Destination> TcpStream::OriginalDestination() const {
  const int fd = Handle();
  if (fd < 0) return std::nullopt;
  const auto original = platform::netfilter::OriginalDestinationOf(fd);
  if (!original || !original->is_v4()) return std::nullopt;
  return Destination{original->AddressText(), original->port};
}

int TcpListener::Listen(std::uint16_t port, int backlog) {
  Close();
  UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!owned) return errno;
  const int fd = owned.Get();
  // A port of an earlier listener that still has connections in TIME_WAIT
  // is free to take; a port another socket listens on is not.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0) {
    return errno;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::lock_guard guard(m_lock);
  m_fd = std::move(owned);
  m_port = ntohs(bound.sin_port);
  return 0;
}

bool TcpListener::Valid() const {
  std::lock_guard guard(m_lock);
  return m_fd.Valid();
}

int TcpListener::Handle() const {
  std::lock_guard guard(m_lock);
  return m_fd.Get();
}

bool TcpListener::SetNonBlocking() {
  const int fd = Handle();
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

TcpStream TcpListener::Accept(int* error) {
  const int fd = Handle();
  if (fd < 0) {
    if (error) *error = EBADF;
    return {};
  }
  for (;;) {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) return TcpStream(accepted);
    // A connection that went away before we took it is not the listener's
    // failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (error) *error = errno;
    return {};
  }
}

void TcpListener::Shutdown() {
  std::lock_guard guard(m_lock);
  if (m_fd) ::shutdown(m_fd.Get(), SHUT_RDWR);
}

void TcpListener::Close() {
  std::lock_guard guard(m_lock);
  m_fd.Reset();
  m_port = 0;
}

std::optional<std::uint16_t> FirstUnprivilegedPort() {
  const std::optional<std::string> text =
      platform::ReadFileToString("/proc/sys/net/ipv4/ip_unprivileged_port_start", 64);
  if (!text) return std::nullopt;
  unsigned long value = 0;
  std::size_t at = 0;
  while (at < text->size() && (*text)[at] >= '0' && (*text)[at] <= '9' && value <= 65535) {
    value = value * 10 + static_cast<unsigned long>((*text)[at++] - '0');
  }
  if (at == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value > 65535 ? 65535 : value);
}

}  // namespace platform::tcp
