#include "platform/tcp/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"

namespace platform::tcp {
namespace {

// A listening socket on 127.0.0.1:port; the errno value on failure.
int ListenOn(std::uint16_t port, UniqueFd& out) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return errno;
  const int on = 1;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  if (::listen(fd.Get(), 10) != 0) return errno;
  out = std::move(fd);
  return 0;
}

// A listening Unix stream socket at `path`, its file 0600 and `owner`'s;
// the errno value on failure. A socket of this process's user or of `owner`
// left there by an earlier run is replaced; anything else is not touched.
int ListenOnPath(const std::filesystem::path& path, std::uint32_t owner, UniqueFd& out, std::uint64_t& inode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  text.copy(address.sun_path, text.size());
  struct stat old {};
  if (::lstat(text.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode) || (old.st_uid != ::geteuid() && old.st_uid != owner)) return EEXIST;
    if (::unlink(text.c_str()) != 0 && errno != ENOENT) return errno;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  // Listening at once: a peer that finds the file is queued, not refused.
  // Nobody is served before the caller watches the socket, and every peer
  // is judged by the credentials it connected with.
  if (::listen(fd.Get(), 64) != 0) return errno;
  // The file was made a moment ago in a folder the server may write: its
  // mode and owner are set before anyone is served, never through a link
  // put in its place.
  struct stat made {};
  if (::fchmodat(AT_FDCWD, text.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 || ::lstat(text.c_str(), &made) != 0) {
    return errno;
  }
  if (!S_ISSOCK(made.st_mode)) return EEXIST;
  if (owner != made.st_uid && ::lchown(text.c_str(), owner, static_cast<gid_t>(-1)) != 0) return errno;
  inode = static_cast<std::uint64_t>(made.st_ino);
  out = std::move(fd);
  return 0;
}

// Removes the server's socket file, while it is still the one it made.
void RemoveOwnSocketFile(const std::filesystem::path& path, std::uint64_t inode) {
  struct stat now {};
  if (inode != 0 && ::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
      static_cast<std::uint64_t>(now.st_ino) == inode) {
    ::unlink(path.c_str());
  }
}

std::uint16_t BoundPort(int fd) {
  const auto local = netfilter::LocalEndpointOf(fd);
  return local ? local->port : 0;
}

// The uid of the peer's own socket, by its endpoints as the kernel keeps them
// (a Unix peer: by the credentials it connected with).
bool PeerUid(int fd, std::uint32_t& uid) {
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 && own.ss_family == AF_UNIX) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    uid = credentials.uid;
    return true;
  }
  const auto local = netfilter::LocalEndpointOf(fd);
  const auto peer = netfilter::PeerEndpointOf(fd);
  if (!local || !peer) return false;
  const auto owner = netfilter::LookupSocketBySockDiag(*peer, *local);
  if (!owner) return false;
  uid = owner->uid;
  return true;
}

}  // namespace

// The listener and the connections, registered on the server's loop.
class LoopbackServer::Serving final : public EventLoop::IoHandler, public EventLoop::Part {
 public:
  Serving(LoopbackServer& server, std::uint16_t port)
      : m_server(server),
        m_port(port),
        m_waitMs(std::max(1, server.m_options.retryFirstMs)),
        m_descriptorWaitMs(std::max(1, server.m_options.descriptorWaitFirstMs)) {}

  void OnLoopStart() override {
    ListenOnUnixPath();
    TryListen();
  }
  void OnRound(bool) override {}
  void OnStopping() override {
    for (auto& [id, c] : m_connections) {
      m_server.m_loop.RemoveIo(c.io, EventLoop::AfterRemoval::kClosed);
      m_server.m_handler.OnClose(id);
    }
    m_connections.clear();
    m_listener.Reset();
    if (m_unixListener) {
      m_unixListener.Reset();
      RemoveOwnSocketFile(m_server.m_options.unixPath, m_unixInode);
      m_server.m_unixServed.store(false);
    }
    m_server.m_port.store(0);
    // A stop before the port was had: nobody waits for it any more.
    m_server.Settle();
  }

  void OnIo(std::uint64_t tag, std::uint32_t events) override {
    if (tag == kListenerTag) return AcceptAll(m_listener.Get());
    if (tag == kUnixListenerTag) return AcceptAll(m_unixListener.Get());
    const auto it = m_connections.find(tag);
    if (it == m_connections.end()) return;
    Connection& c = it->second;
    if ((events & EPOLLOUT) != 0) Flush(c);
    if (!c.dead && (events & EPOLLIN) != 0) {
      Receive(tag, c);
    } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      c.dead = true;
    }
    if (c.dead) return Drop(it);
    Interest(c);
  }

 private:
  static constexpr std::uint64_t kListenerTag = 0;
  static constexpr std::uint64_t kUnixListenerTag = 1;

  struct Connection {
    UniqueFd fd;
    EventLoop::IoId io = 0;
    std::uint32_t events = 0;
    std::string queued;    // reply bytes the peer has not taken yet
    bool closing = false;  // send what is queued, then close
    bool dead = false;
  };

  // Another program (or our own earlier run, still closing) may hold the
  // port for a while; anything else will not get better by waiting.
  void TryListen() {
    const int error = ListenOn(m_port, m_listener);
    if (error == 0 && (m_listenerIo = m_server.m_loop.AddIo(m_listener.Get(), EPOLLIN, *this, kListenerTag)) != 0) {
      m_server.m_port.store(BoundPort(m_listener.Get()));
      m_server.Settle();
      return;
    }
    m_listener.Reset();
    if (error != EADDRINUSE || m_port == 0) {
      m_server.Settle();
      return;
    }
    m_server.m_retries.fetch_add(1);
    m_server.m_loop.RunAt(EventLoop::Clock::now() + std::chrono::milliseconds(m_waitMs), [this] { TryListen(); });
    m_waitMs = std::min(m_waitMs * 2, std::max(m_waitMs, m_server.m_options.retryCapMs));
  }

  void ListenOnUnixPath() {
    const std::filesystem::path& path = m_server.m_options.unixPath;
    if (path.empty()) return;
    if (ListenOnPath(path, m_server.m_options.unixOwner, m_unixListener, m_unixInode) != 0) return;
    if ((m_unixListenerIo = m_server.m_loop.AddIo(m_unixListener.Get(), EPOLLIN, *this, kUnixListenerTag)) == 0) {
      m_unixListener.Reset();
      RemoveOwnSocketFile(path, m_unixInode);
      return;
    }
    m_server.m_unixServed.store(true);
  }

  void AcceptAll(int listener) {
    for (;;) {
      UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!accepted) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) WaitForDescriptors();
        return;
      }
      m_descriptorWaitMs = std::max(1, m_server.m_options.descriptorWaitFirstMs);
      if (m_server.m_options.acceptPeer) {
        std::uint32_t uid = 0;
        if (!PeerUid(accepted.Get(), uid) || !m_server.m_options.acceptPeer(uid)) {
          m_server.m_refused.fetch_add(1);
          continue;
        }
      }
      const std::uint64_t id = m_nextId++;
      Connection c;
      c.events = EPOLLIN;
      c.io = m_server.m_loop.AddIo(accepted.Get(), c.events, *this, id);
      if (c.io == 0) continue;
      c.fd = std::move(accepted);
      m_connections.emplace(id, std::move(c));
      m_server.m_handler.OnOpen(id);
    }
  }

  // The connection stays in the backlog and the level-triggered watch
  // would report it again at once: the listeners rest until a later look,
  // so a process out of descriptors does not spin. Both rest, since a
  // descriptor is wanted whichever of them a peer comes by.
  void WaitForDescriptors() {
    if (m_resting) return;
    m_resting = true;
    if (m_listener) m_server.m_loop.ModifyIo(m_listenerIo, 0);
    if (m_unixListener) m_server.m_loop.ModifyIo(m_unixListenerIo, 0);
    m_server.m_descriptorWaits.fetch_add(1);
    m_server.m_loop.RunAt(EventLoop::Clock::now() + std::chrono::milliseconds(m_descriptorWaitMs), [this] {
      m_resting = false;
      if (m_listener) m_server.m_loop.ModifyIo(m_listenerIo, EPOLLIN);
      if (m_unixListener) m_server.m_loop.ModifyIo(m_unixListenerIo, EPOLLIN);
    });
    m_descriptorWaitMs =
        std::min(m_descriptorWaitMs * 2, std::max(m_descriptorWaitMs, m_server.m_options.descriptorWaitCapMs));
  }

  void Receive(std::uint64_t id, Connection& c) {
    const ssize_t n = ::recv(c.fd.Get(), m_buffer.data(), m_buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      c.dead = true;
      return;
    }
    std::string reply;
    const bool keep =
        m_server.m_handler.OnReceive(id, std::string_view(m_buffer.data(), static_cast<std::size_t>(n)), reply);
    c.queued += reply;
    if (!keep) c.closing = true;
    Flush(c);
  }

  static void Flush(Connection& c) {
    while (!c.queued.empty()) {
      const ssize_t n = ::send(c.fd.Get(), c.queued.data(), c.queued.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.queued.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.dead = true;
      return;
    }
    if (c.closing) c.dead = true;
  }

  // What the connection waits for: requests while it may take them (not
  // closing, its replies within the limit), room while replies are queued.
  void Interest(Connection& c) {
    std::uint32_t events = 0;
    if (!c.closing && c.queued.size() <= m_server.m_options.replyQueueLimit) events |= EPOLLIN;
    if (!c.queued.empty()) events |= EPOLLOUT;
    if (events == c.events) return;
    if (m_server.m_loop.ModifyIo(c.io, events)) c.events = events;
  }

  void Drop(std::unordered_map<std::uint64_t, Connection>::iterator it) {
    m_server.m_loop.RemoveIo(it->second.io, EventLoop::AfterRemoval::kClosed);
    const std::uint64_t id = it->first;
    m_connections.erase(it);
    m_server.m_handler.OnClose(id);
  }

  LoopbackServer& m_server;
  const std::uint16_t m_port;
  int m_waitMs;
  int m_descriptorWaitMs;
  UniqueFd m_listener;
  EventLoop::IoId m_listenerIo = 0;
  UniqueFd m_unixListener;
  EventLoop::IoId m_unixListenerIo = 0;
  std::uint64_t m_unixInode = 0;
  bool m_resting = false;  // the listeners wait for descriptors
  std::unordered_map<std::uint64_t, Connection> m_connections;
  std::uint64_t m_nextId = 2;  // after the listeners' tags
  std::string m_buffer = std::string(m_server.m_options.readSize, '\0');
};

LoopbackServer::LoopbackServer(Handler& handler, Options options) : m_handler(handler), m_options(std::move(options)) {
  if (m_options.readSize == 0) m_options.readSize = 1;
  m_loop.CountWakeupsInto(m_options.wakeups);
}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start(std::uint16_t port) {
  std::lock_guard hold(m_stateLock);
  if (m_started) return false;
  if (!m_serving) {
    m_serving = std::make_unique<Serving>(*this, port);
    m_loop.AddPart(*m_serving);
  }
  if (!m_loop.Start()) return false;
  m_started = true;
  return true;
}

void LoopbackServer::Stop() { m_loop.Stop(); }

void LoopbackServer::Settle() {
  std::lock_guard hold(m_stateLock);
  m_settled = true;
  m_stateChanged.notify_all();
}

std::uint16_t LoopbackServer::WaitListening() {
  std::unique_lock hold(m_stateLock);
  m_stateChanged.wait(hold, [this] { return m_settled || !m_started; });
  return m_port.load();
}

}  // namespace platform::tcp
