#include "platform/tcp/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"

namespace platform::tcp {
namespace {

struct Connection {
  std::uint64_t id = 0;
  UniqueFd fd;
  std::string queued;    // reply bytes the peer has not taken yet
  bool closing = false;  // send what is queued, then close
  bool dead = false;
};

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

std::uint16_t BoundPort(int fd) {
  const auto local = netfilter::LocalEndpointOf(fd);
  return local ? local->port : 0;
}

// The uid of the peer's own socket, by its endpoints as the kernel keeps them.
bool PeerUid(int fd, std::uint32_t& uid) {
  const auto local = netfilter::LocalEndpointOf(fd);
  const auto peer = netfilter::PeerEndpointOf(fd);
  if (!local || !peer) return false;
  const auto owner = netfilter::LookupSocketBySockDiag(*peer, *local);
  if (!owner) return false;
  uid = owner->uid;
  return true;
}

// True while the stop event has not fired; waits up to `ms` for it.
bool WaitUnlessStopped(int stopFd, int ms) {
  pollfd entry{stopFd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler& handler, Options options) : m_handler(handler), m_options(std::move(options)) {
  if (m_options.readSize == 0) m_options.readSize = 1;
}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start(std::uint16_t port) {
  std::lock_guard hold(m_stateLock);
  if (m_started) return false;
  m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stopFd < 0) return false;
  try {
    m_thread = std::thread([this, port] { Run(port); });
  } catch (const std::system_error&) {
    ::close(m_stopFd);
    m_stopFd = -1;
    return false;
  }
  m_started = true;
  return true;
}

void LoopbackServer::Stop() {
  if (m_stopFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_stopFd >= 0) {
    ::close(m_stopFd);
    m_stopFd = -1;
  }
}

std::uint16_t LoopbackServer::WaitListening() {
  std::unique_lock hold(m_stateLock);
  m_stateChanged.wait(hold, [this] { return m_settled || !m_started; });
  return m_port.load();
}

void LoopbackServer::Run(std::uint16_t port) {
  auto settle = [this] {
    std::lock_guard hold(m_stateLock);
    m_settled = true;
    m_stateChanged.notify_all();
  };

  UniqueFd listener;
  int waitMs = std::max(1, m_options.retryFirstMs);
  for (;;) {
    const int error = ListenOn(port, listener);
    if (error == 0) break;
    // Another program (or our own earlier run, still closing) may hold the
    // port for a while; anything else will not get better by waiting.
    if (error != EADDRINUSE || port == 0) {
      settle();
      return;
    }
    m_retries.fetch_add(1);
    if (!WaitUnlessStopped(m_stopFd, waitMs)) {
      settle();
      return;
    }
    waitMs = std::min(waitMs * 2, std::max(waitMs, m_options.retryCapMs));
  }
  m_port.store(BoundPort(listener.Get()));
  settle();

  std::list<Connection> connections;
  std::uint64_t nextId = 1;
  std::vector<pollfd> entries;
  std::vector<Connection*> polled;
  std::string buffer(m_options.readSize, '\0');

  auto flush = [](Connection& c) {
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
  };

  for (;;) {
    entries.clear();
    polled.clear();
    entries.push_back({m_stopFd, POLLIN, 0});
    entries.push_back({listener.Get(), POLLIN, 0});
    for (Connection& c : connections) {
      short events = 0;
      if (!c.closing && c.queued.size() <= m_options.replyQueueLimit) events |= POLLIN;
      if (!c.queued.empty()) events |= POLLOUT;
      entries.push_back({c.fd.Get(), events, 0});
      polled.push_back(&c);
    }
    const int ready = ::poll(entries.data(), entries.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[0].revents != 0) break;

    for (std::size_t i = 0; i < polled.size(); ++i) {
      Connection& c = *polled[i];
      const short revents = entries[i + 2].revents;
      if (revents == 0) continue;
      if (revents & POLLOUT) flush(c);
      if (c.dead) continue;
      if (revents & POLLIN) {
        const ssize_t n = ::recv(c.fd.Get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
          c.dead = true;
          continue;
        }
        std::string reply;
        const bool keep = m_handler.OnReceive(c.id, std::string_view(buffer.data(), static_cast<std::size_t>(n)), reply);
        c.queued += reply;
        if (!keep) c.closing = true;
        flush(c);
      } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        c.dead = true;
      }
    }
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->dead) {
        m_handler.OnClose(it->id);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }

    if (entries[1].revents & POLLIN) {
      for (;;) {
        UniqueFd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          break;
        }
        if (m_options.acceptPeer) {
          std::uint32_t uid = 0;
          if (!PeerUid(accepted.Get(), uid) || !m_options.acceptPeer(uid)) {
            m_refused.fetch_add(1);
            continue;
          }
        }
        Connection& c = connections.emplace_back();
        c.id = nextId++;
        c.fd = std::move(accepted);
        m_handler.OnOpen(c.id);
      }
    }
  }

  for (Connection& c : connections) m_handler.OnClose(c.id);
  connections.clear();
  m_port.store(0);
}

}  // namespace platform::tcp
