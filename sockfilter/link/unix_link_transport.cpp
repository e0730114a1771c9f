#include "sockfilter/link/unix_link_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/unique_fd.h"

namespace sockfilter {
namespace {

std::int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` on `fd` for at most `timeoutMs`, through signals.
int WaitFor(int fd, short events, int timeoutMs) {
  const std::int64_t end = MonotonicMs() + timeoutMs;
  for (;;) {
    pollfd entry{fd, events, 0};
    const std::int64_t left = end - MonotonicMs();
    const int rc = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    return entry.revents;
  }
}

std::string Describe(const ListenerCredentials& c) {
  return "pid " + std::to_string(c.pid) + ", uid " + std::to_string(c.uid) + ", gid " + std::to_string(c.gid);
}

}  // namespace

bool IsGenuineListener(const ListenerCredentials& credentials, std::uint32_t ownUid,
                       std::optional<std::uint32_t> suiteGid) {
  if (credentials.uid == 0) return true;
  if (credentials.uid != ownUid || !suiteGid) return false;
  return credentials.gid == *suiteGid ||
         std::find(credentials.groups.begin(), credentials.groups.end(), *suiteGid) != credentials.groups.end();
}

std::optional<ListenerCredentials> ListenerCredentialsOf(int fd) {
  ucred owner{};
  socklen_t length = sizeof owner;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &owner, &length) != 0 || length != sizeof owner) return std::nullopt;
  ListenerCredentials credentials;
  credentials.pid = static_cast<std::uint32_t>(owner.pid);
  credentials.uid = owner.uid;
  credentials.gid = owner.gid;
  // The count is asked first: ERANGE says how much room the list needs.
  gid_t groups[256];
  length = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) != 0) {
    if (errno != ERANGE) return std::nullopt;
    std::vector<gid_t> more(length / sizeof(gid_t));
    length = static_cast<socklen_t>(more.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, more.data(), &length) != 0) return std::nullopt;
    credentials.groups.assign(more.begin(), more.begin() + length / sizeof(gid_t));
    return credentials;
  }
  credentials.groups.assign(groups, groups + length / sizeof(gid_t));
  return credentials;
}

std::int64_t UnixLinkTransport::NowMs() { return MonotonicMs(); }

std::string UnixLinkTransport::LastError() const {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  return m_lastError;
}

void UnixLinkTransport::SetError(std::string why) {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  m_lastError = std::move(why);
}

void UnixLinkTransport::PauseMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int UnixLinkTransport::Connect() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = m_options.path.string();
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    SetError("no filter link path");
    return -1;
  }
  path.copy(address.sun_path, path.size());
  platform::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = owned.Get();
  if (fd < 0) {
    SetError(std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  if (m_options.noteSocket) m_options.noteSocket(fd, true);
  const auto fail = [&](std::string why) {
    SetError(std::move(why));
    if (m_options.noteSocket) m_options.noteSocket(fd, false);
    return -1;
  };
  // A full backlog answers EAGAIN: room comes as the client accepts.
  const std::int64_t end = NowMs() + m_options.connectTimeoutMs;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || NowMs() >= end) return fail(std::string("connect: ") + std::strerror(errno));
    PauseMs(10);
  }
  const std::optional<ListenerCredentials> listener = ListenerCredentialsOf(fd);
  if (!listener) return fail("the listener's credentials cannot be read");
  if (!IsGenuineListener(*listener, m_options.uid, m_options.suiteGid)) {
    return fail("the listener (" + Describe(*listener) + ") is not the member's genuine client");
  }
  return owned.Release();
}

LinkTransport::OpenResult UnixLinkTransport::Open() {
  Close();
  const int fd = Connect();
  if (fd < 0) return OpenResult::NotReached;
  struct stat st {};
  fstat(fd, &st);
  m_device = st.st_dev;
  m_inode = st.st_ino;
  m_fd.store(fd);
  return OpenResult::Open;
}

void UnixLinkTransport::Close() {
  const int fd = m_fd.exchange(-1);
  if (fd < 0) return;
  if (m_options.noteSocket) m_options.noteSocket(fd, false);
  // Only while it is still our socket: the number may be the program's now.
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode) {
    platform::UniqueFd ours(fd);
  }
}

bool UnixLinkTransport::IsOpen() const {
  const int fd = m_fd.load();
  if (fd < 0) return false;
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode;
}

void UnixLinkTransport::ForgetIfLink(int fd) {
  int expected = fd;
  if (fd >= 0 && m_fd.compare_exchange_strong(expected, -1) && m_options.noteSocket) m_options.noteSocket(fd, false);
}

void UnixLinkTransport::DropAfterFork() {
  // The child's copy of the parent's socket.
  platform::UniqueFd inherited(m_fd.exchange(-1));
}

bool UnixLinkTransport::Send(std::string_view bytes) {
  if (!IsOpen()) {
    m_fd.store(-1);
    return false;
  }
  const int fd = m_fd.load();
  const std::int64_t end = NowMs() + m_options.sendTimeoutMs;
  while (!bytes.empty()) {
    const std::int64_t left = end - NowMs();
    if (left <= 0) return false;
    const int events = WaitFor(fd, POLLOUT, static_cast<int>(left));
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

bool UnixLinkTransport::Receive(std::string& bytes) {
  if (!IsOpen()) {
    m_fd.store(-1);
    return false;
  }
  const int fd = m_fd.load();
  const int events = WaitFor(fd, POLLIN, m_options.receiveTimeoutMs);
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
