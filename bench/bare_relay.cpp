// bare_relay: the least a transparent TCP relay does, run beside the core by
// bench/side_by_side.sh to show what a relay costs on this road by itself.
//
//   bare_relay [PORT]
//
// Connections that nftables redirected to PORT (0 or none: a port the
// kernel chooses) are accepted, connected on to
// their original destination and relayed both ways, each end passed on as it
// comes (half-close), until both directions have ended; then both sockets
// close. Nothing is looked up, asked or logged, and no socket aborts on
// close. IPv4 only.
//
// One thread per processor the process may run on (at most eight, as the
// core's relay chooses its loops), each with its own listener on
// 127.0.0.1:PORT (SO_REUSEPORT: the kernel spreads new connections over
// them) and an edge-triggered epoll loop; a connection stays on the thread
// that accepted it. Prints "listening THREADS PORT" once every listener is
// bound, and ends at SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

namespace {

// The core's relay reads in chunks of this size too.
constexpr std::size_t kBufferSize = 16 * 1024;
constexpr unsigned kMaxThreads = 8;
constexpr int kEventBatch = 256;
// Ended connections a loop keeps for its next ones: freeing and taking their
// buffers anew costs the allocator's trims and fresh pages at every one.
constexpr std::size_t kSpareConnections = 256;
// Whatever one socket of a relayed connection reports.
constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

struct Connection;

// What an epoll event names: one socket of a connection (0: the program's,
// 1: the server's).
struct Side {
  Connection* connection;
  int index;
};

// One direction: bytes read from its source socket and not yet written to
// the other one, and how far its end has come.
struct Lane {
  char bytes[kBufferSize];
  std::size_t begin = 0;
  std::size_t end = 0;
  bool sourceEnded = false;
  bool endPassed = false;
};

struct Connection {
  platform::UniqueFd socket[2];
  Side side[2] = {{this, 0}, {this, 1}};
  // What the edge-triggered reports said last, until a call finds otherwise.
  bool readable[2] = {false, false};
  bool writable[2] = {false, false};
  bool peerEnded[2] = {false, false};
  Lane lane[2];  // lane[i] carries socket[i]'s bytes to socket[1 - i]
  bool closed = false;
};

// The processors this process may run on, as the core's relay counts them
// for its loops.
unsigned ThreadCount() {
  unsigned processors = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    processors = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::clamp(processors, 1u, kMaxThreads);
}

sockaddr_in LoopbackAt(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// Accepted sockets take no delay over from the listener: no call per
// connection for it.
platform::UniqueFd Listen(std::uint16_t port) {
  platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return {};
  const int on = 1;
  const sockaddr_in at = LoopbackAt(port);
  if (setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      setsockopt(listener.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      bind(listener.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener.Get(), SOMAXCONN) != 0) {
    return {};
  }
  return listener;
}

std::uint16_t BoundPort(int listener) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
  return ntohs(at.sin_port);
}

// One loop: its listener's connections, from accept to close.
class RelayThread {
 public:
  RelayThread(platform::UniqueFd listener, platform::UniqueFd epoll, std::uint16_t port)
      : m_listener(std::move(listener)), m_epoll(std::move(epoll)), m_self(LoopbackAt(port)) {}

  bool Watch() {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = nullptr;
    return epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listener.Get(), &event) == 0;
  }

  void Run() {
    epoll_event events[kEventBatch];
    for (;;) {
      const int n = epoll_wait(m_epoll.Get(), events, kEventBatch, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          AcceptAll();
        } else {
          OnEvent(static_cast<Side*>(events[i].data.ptr), events[i].events);
        }
      }
      // A connection closed in this batch may still be named by a later
      // event of it: reused or freed only once the batch is done.
      for (Connection* ended : m_ended) {
        if (m_spare.size() < kSpareConnections) {
          m_spare.push_back(ended);
        } else {
          delete ended;
        }
      }
      m_ended.clear();
    }
  }

 private:
  void AcceptAll() {
    for (;;) {
      platform::UniqueFd client(accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (client) {
        Begin(std::move(client));
      } else if (errno != ECONNABORTED && errno != EINTR) {
        return;  // EAGAIN: the queue is empty
      }
    }
  }

  void Begin(platform::UniqueFd client) {
    sockaddr_in original{};
    socklen_t length = sizeof original;
    if (getsockopt(client.Get(), SOL_IP, SO_ORIGINAL_DST, &original, &length) != 0) return;
    // A connection made straight to the relay's port was not translated:
    // sending it on would come back here.
    if (original.sin_addr.s_addr == m_self.sin_addr.s_addr && original.sin_port == m_self.sin_port) return;
    platform::UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!server) return;
    const int rc = connect(server.Get(), reinterpret_cast<const sockaddr*>(&original), sizeof original);
    if (rc != 0 && errno != EINPROGRESS) return;
    std::unique_ptr<Connection> connection = NewConnection();
    connection->socket[0] = std::move(client);
    connection->socket[1] = std::move(server);
    connection->writable[0] = true;
    connection->writable[1] = rc == 0;
    for (int i = 0; i < 2; ++i) {
      epoll_event event{};
      event.events = kSocketEvents;
      event.data.ptr = &connection->side[i];
      if (epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, connection->socket[i].Get(), &event) != 0) return;
    }
    connection.release();  // now owned by its sockets' watches, freed by Close
  }

  void OnEvent(Side* side, std::uint32_t events) {
    Connection* c = side->connection;
    if (c->closed) return;
    // A reset, or an upstream connect that failed.
    if ((events & EPOLLERR) != 0) return Close(c);
    const int i = side->index;
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) c->readable[i] = true;
    if ((events & EPOLLRDHUP) != 0) c->peerEnded[i] = true;
    if ((events & EPOLLOUT) != 0) c->writable[i] = true;
    if (!PumpLane(c, 0) || !PumpLane(c, 1)) return Close(c);
    if (c->lane[0].endPassed && c->lane[1].endPassed) Close(c);
  }

  // Moves lane `from`'s bytes on until a socket would block; false on an
  // error of either socket.
  static bool PumpLane(Connection* c, int from) {
    const int to = 1 - from;
    Lane& lane = c->lane[from];
    for (;;) {
      if (lane.begin < lane.end) {
        if (!c->writable[to]) return true;
        const ssize_t n = send(c->socket[to].Get(), lane.bytes + lane.begin, lane.end - lane.begin, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) return false;
          c->writable[to] = false;
          return true;
        }
        lane.begin += static_cast<std::size_t>(n);
        // A short write filled the socket's buffer: it reports when it drains.
        if (lane.begin < lane.end) {
          c->writable[to] = false;
          return true;
        }
        lane.begin = lane.end = 0;
      }
      if (lane.endPassed) return true;
      if (lane.sourceEnded) {
        // With nothing left to write, a socket not writable has not yet
        // connected; its end waits for that.
        if (!c->writable[to]) return true;
        if (shutdown(c->socket[to].Get(), SHUT_WR) != 0) return false;
        lane.endPassed = true;
        return true;
      }
      if (!c->readable[from]) return true;
      const ssize_t n = recv(c->socket[from].Get(), lane.bytes, kBufferSize, 0);
      if (n > 0) {
        lane.end = static_cast<std::size_t>(n);
        if (lane.end < kBufferSize) {
          c->readable[from] = false;
          // The peer's end was reported before this read, so a short read
          // took every byte before it: no read is needed to learn of it.
          lane.sourceEnded = c->peerEnded[from];
        }
      } else if (n == 0) {
        c->readable[from] = false;
        lane.sourceEnded = true;
      } else if (errno == EAGAIN) {
        c->readable[from] = false;
        return true;
      } else if (errno != EINTR) {
        return false;
      }
    }
  }

  // Not make_unique: its value-initialisation would clear both buffers.
  std::unique_ptr<Connection> NewConnection() {
    if (m_spare.empty()) return std::unique_ptr<Connection>(new Connection);
    Connection* reused = m_spare.back();
    m_spare.pop_back();
    reused->~Connection();
    return std::unique_ptr<Connection>(new (reused) Connection);
  }

  // Closing a socket also takes it out of the epoll set (nothing else holds
  // it).
  void Close(Connection* c) {
    c->closed = true;
    c->socket[0].Reset();
    c->socket[1].Reset();
    m_ended.push_back(c);
  }

  platform::UniqueFd m_listener;
  platform::UniqueFd m_epoll;
  sockaddr_in m_self;
  std::vector<Connection*> m_ended;
  std::vector<Connection*> m_spare;
};

}  // namespace

int main(int argc, char** argv) {
  const long wanted = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (argc > 2 || wanted < 0 || wanted > 65535) {
    std::fprintf(stderr, "usage: bare_relay [PORT]\n");
    return 2;
  }
  // Only the main thread takes the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto port = static_cast<std::uint16_t>(wanted);
  const unsigned count = ThreadCount();
  std::vector<std::unique_ptr<RelayThread>> loops;
  for (unsigned i = 0; i < count; ++i) {
    platform::UniqueFd listener = Listen(port);
    platform::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!listener || !epoll) {
      std::fprintf(stderr, "bare_relay: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
      return 1;
    }
    // The first listener's port, chosen by the kernel when none was asked
    // for, is every other one's.
    if (port == 0) port = BoundPort(listener.Get());
    loops.push_back(std::make_unique<RelayThread>(std::move(listener), std::move(epoll), port));
    if (!loops.back()->Watch()) {
      std::fprintf(stderr, "bare_relay: epoll_ctl: %s\n", std::strerror(errno));
      return 1;
    }
  }
  for (auto& loop : loops) std::thread([raw = loop.get()] { raw->Run(); }).detach();
  std::printf("listening %u %u\n", count, port);
  std::fflush(stdout);
  int signalNumber = 0;
  sigwait(&stop, &signalNumber);
  // The loops never return: the process ends under them.
  std::_Exit(0);
}
