// bare_relay: the least a transparent TCP relay does, run beside the core by
// bench/side_by_side.sh to show what a relay costs on this road by itself.
//
//   bare_relay [--ask PIPE] [PORT]
//
// Connections that nftables redirected to PORT (0 or none: a port the
// kernel chooses) are accepted, connected on to
// their original destination and relayed both ways, each end passed on as it
// comes (half-close), until both directions have ended; then both sockets
// close. Nothing is looked up, asked or logged, and no socket aborts on
// close. IPv4 only.
//
// With --ask, the least a relay that asks the member's client about every
// connection and every request does: PIPE (a pipe name, or the path of its
// socket when it begins with "/") is asked, as the core asks a user's
// client, once for each new connection before it is connected on (the
// core's application question, "AB:") and once for each chunk read from
// the program before it goes on (the core's site question); the chunk is
// held until its answer comes, and an answer that does not allow closes
// the connection. Each loop asks on one kept connection to the pipe: the
// questions of a loop's round leave in one write at the round's end, and
// the answers are read as they come, matched to the questions by their
// order. While an answer is due, a loop with few connections looks for it
// without sleeping for a moment, as the core's loop does (WaitOrPoll).
// Nothing else of the core's is done: no owner, no engine, no policy. A
// pipe connection that breaks ends the program.
//
// One thread per processor the process may run on (at most eight, as the
// core's relay chooses its loops), each with its own listener on
// 127.0.0.1:PORT (SO_REUSEPORT: the kernel spreads new connections over
// them) and an edge-triggered epoll loop; a connection stays on the thread
// that accepted it. Prints "listening THREADS PORT" once every listener is
// bound (and, with --ask, every loop's pipe connection made), and ends at
// SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/protocol/client_protocol.h"
#include "platform/base/answer_poll_back_off.h"
#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_result.h"
#include "platform/pipe/unix_stream.h"
#include "platform/text/codec.h"

namespace {

// The core's relay reads in chunks of this size too.
constexpr std::size_t kBufferSize = 16 * 1024;
constexpr unsigned kMaxThreads = 8;
// The core relay's answer poll (its defaults): its length, the processors
// and the most connections a loop may hold for it.
constexpr std::chrono::microseconds kAnswerPoll{100};
constexpr unsigned kAnswerPollProcessors = 4;
constexpr unsigned kAnswerPollConnections = 4;
constexpr int kEventBatch = 256;
// Ended connections a loop keeps for its next ones: freeing and taking their
// buffers anew costs the allocator's trims and fresh pages at every one.
constexpr std::size_t kSpareConnections = 256;
// Whatever one socket of a relayed connection reports.
constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// With --ask: how long a loop may take to reach the pipe at the start.
constexpr int kAskConnectMs = 5000;
// The questions' text as the core's (Windows-1252): the mark after a
// connection id. The core names the program from the connection's owner;
// this relay looks up none and names the bench's load program, so that the
// question is as long.
constexpr char kConnectionMark = '\xF0';
constexpr char kProgram[] = "wrk";
// Room for a question's body: "AB:<port>,wrk<mark>wrk<mark><id>" or
// "<id><mark>http://<address>:<port>/".
constexpr std::size_t kQuestionRoom = 64;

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
  // With --ask: the bytes read wait for their question's answer.
  bool held = false;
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
  // With --ask: where it goes (until its upstream socket is made), whether
  // a question of it is out (one at a time; an ended connection stays until
  // its answer comes, which names it), and the site question's body, made
  // once.
  sockaddr_in original{};
  bool upstream = false;
  bool asking = false;
  char site[kQuestionRoom];
  std::size_t siteLength = 0;
};

// With --ask: one loop's kept connection to the client's pipe. The
// questions queued in a round leave together when it ends (Flush); the
// client answers a connection's questions in their order, so each answer
// is matched to the oldest question out.
class AskLine {
 public:
  enum class Kind { Connect, Chunk };
  struct Asked {
    Connection* connection;
    Kind kind;
  };

  explicit AskLine(platform::UniqueFd socket) : m_socket(std::move(socket)) {}

  int Fd() const { return m_socket.Get(); }
  // Questions whose answers have not come yet.
  bool AnswerDue() const { return !m_asked.empty(); }

  // Queues one question of `body` (Windows-1252), framed as the core frames
  // its own.
  void Ask(Connection* c, Kind kind, std::string_view body) {
    const std::string message = common::protocol::BuildClientRequestUtf16Le(m_nextId++, {body});
    const auto header = platform::pipe::EncodeFrameHeader(static_cast<std::uint32_t>(message.size()));
    m_out.append(header.data(), header.size());
    m_out.append(message);
    m_asked.push_back({c, kind});
  }

  // Writes what is queued until the socket would block; false when the
  // pipe connection failed.
  bool Flush() {
    while (m_sent < m_out.size()) {
      if (!m_writable) return true;
      const ssize_t n = send(m_socket.Get(), m_out.data() + m_sent, m_out.size() - m_sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        m_writable = false;
        return true;
      }
      m_sent += static_cast<std::size_t>(n);
    }
    m_out.clear();
    m_sent = 0;
    return true;
  }

  // Takes an epoll report of the pipe connection: reads the answers that
  // came and hands each, with its question, to `answered`. False when the
  // connection failed or ended, or answered what was not asked.
  template <typename Answered>
  bool OnEvent(std::uint32_t events, Answered&& answered) {
    if ((events & EPOLLERR) != 0) return false;
    if ((events & EPOLLOUT) != 0) m_writable = true;
    if ((events & (EPOLLIN | EPOLLHUP)) == 0) return true;
    for (;;) {
      const ssize_t n = recv(m_socket.Get(), m_in, sizeof m_in, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (n == 0) return false;
      std::string_view bytes(m_in, static_cast<std::size_t>(n));
      while (!bytes.empty()) {
        bytes.remove_prefix(m_decoder.Feed(bytes));
        if (m_decoder.state() == platform::pipe::FrameDecoder::State::TooLarge) return false;
        if (m_decoder.state() != platform::pipe::FrameDecoder::State::Complete) continue;
        if (m_asked.empty()) return false;
        const Asked asked = m_asked.front();
        m_asked.pop_front();
        answered(asked, m_decoder.TakeMessage());
      }
      // A short read took all there was; what comes later is reported anew
      // (an end reported with it is not: the pipe is gone).
      if (static_cast<std::size_t>(n) < sizeof m_in) return (events & EPOLLRDHUP) == 0;
    }
  }

 private:
  platform::UniqueFd m_socket;
  bool m_writable = true;
  std::string m_out;
  std::size_t m_sent = 0;
  std::deque<Asked> m_asked;
  std::uint32_t m_nextId = 1;
  platform::pipe::FrameDecoder m_decoder;
  char m_in[kBufferSize];
};

// Whether the client's answer lets the connection or its chunk on, read as
// the core reads it: the application question allows with "AB:N", the
// site question with "N" (anything else, or an answer that cannot be read,
// blocks).
bool Allows(AskLine::Kind kind, std::string_view answer) {
  using common::protocol::AnswerCharAtUtf16Le;
  if (kind == AskLine::Kind::Chunk) {
    const wchar_t after = AnswerCharAtUtf16Le(answer, 1);
    return AnswerCharAtUtf16Le(answer, 0) == L'N' &&
           (after == L'\0' || after == L' ' || after == L'#' || after == L'!');
  }
  return AnswerCharAtUtf16Le(answer, 0) == L'A' && AnswerCharAtUtf16Le(answer, 1) == L'B' &&
         AnswerCharAtUtf16Le(answer, 2) == L':' && AnswerCharAtUtf16Le(answer, 3) == L'N';
}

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
  // `ask`: the loop's pipe connection with --ask, else null.
  RelayThread(platform::UniqueFd listener, platform::UniqueFd epoll, std::uint16_t port, std::unique_ptr<AskLine> ask)
      : m_listener(std::move(listener)), m_epoll(std::move(epoll)), m_self(LoopbackAt(port)), m_ask(std::move(ask)) {}

  bool Watch() {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = nullptr;
    if (epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listener.Get(), &event) != 0) return false;
    if (!m_ask) return true;
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = m_ask.get();
    return epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_ask->Fd(), &event) == 0;
  }

  void Run() {
    epoll_event events[kEventBatch];
    for (;;) {
      const int n = WaitOrPoll(events);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          AcceptAll();
        } else if (m_ask && events[i].data.ptr == m_ask.get()) {
          OnAskEvent(events[i].events);
        } else {
          OnEvent(static_cast<Side*>(events[i].data.ptr), events[i].events);
        }
      }
      // The round's questions, in one write.
      if (m_ask && !m_ask->Flush()) AskFailed();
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
  // As the core's loop waits (its EventLoop::WaitOrPoll, with the relay's
  // default poll): where the process may run on four processors or more
  // and the loop holds at most four connections, a loop whose question's
  // answer is due looks for it without sleeping for up to kAnswerPoll,
  // yielding between looks, backed off as the core's loop backs off
  // (AnswerPollBackOff). Without it the floor's loop would sleep for each
  // answer where the core's does not.
  int WaitOrPoll(epoll_event* events) {
    if (m_ask && m_ask->AnswerDue() && m_open <= kAnswerPollConnections && m_pollProcessors &&
        m_pollBackOff.PollThisOne()) {
      using Clock = std::chrono::steady_clock;
      const Clock::time_point until = Clock::now() + kAnswerPoll;
      int count = 0;
      for (;;) {
        count = epoll_wait(m_epoll.Get(), events, kEventBatch, 0);
        if (count != 0 || Clock::now() >= until) break;
        sched_yield();
      }
      m_pollBackOff.Note(count > 0 && Clock::now() < until);
      if (count != 0) return count;
    }
    return epoll_wait(m_epoll.Get(), events, kEventBatch, -1);
  }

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
    std::unique_ptr<Connection> connection = NewConnection();
    connection->socket[0] = std::move(client);
    connection->writable[0] = true;
    connection->original = original;
    epoll_event event{};
    event.events = kSocketEvents;
    event.data.ptr = &connection->side[0];
    if (epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, connection->socket[0].Get(), &event) != 0) return;
    // Now owned by its sockets' watches (and its question), freed by Close.
    Connection* c = connection.release();
    ++m_open;
    if (!m_ask) {
      if (!ConnectOn(c)) Close(c);
      return;
    }
    // The connection's question, then its site question's body for each
    // chunk: the core's shapes, with the connection's number as its id.
    const unsigned id = ++m_connections;
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &original.sin_addr, address, sizeof address);
    const unsigned port = ntohs(original.sin_port);
    const int siteLength = std::snprintf(c->site, sizeof c->site, "%d%chttp://%s:%u/", static_cast<int>(id),
                                         kConnectionMark, address, port);
    c->siteLength = std::min(static_cast<std::size_t>(std::max(siteLength, 0)), sizeof c->site - 1);
    char question[kQuestionRoom];
    const int questionLength = std::snprintf(question, sizeof question, "AB:%u,%s%c%s%c%u", port, kProgram,
                                             kConnectionMark, kProgram, kConnectionMark, id);
    c->asking = true;
    m_ask->Ask(c, AskLine::Kind::Connect,
               std::string_view(question, std::min(static_cast<std::size_t>(std::max(questionLength, 0)),
                                                   sizeof question - 1)));
  }

  // Makes the connection's upstream socket and connects it on to where the
  // program was going; false when that fails at once.
  bool ConnectOn(Connection* c) {
    platform::UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!server) return false;
    const int rc = connect(server.Get(), reinterpret_cast<const sockaddr*>(&c->original), sizeof c->original);
    if (rc != 0 && errno != EINPROGRESS) return false;
    c->socket[1] = std::move(server);
    c->writable[1] = rc == 0;
    c->upstream = true;
    epoll_event event{};
    event.events = kSocketEvents;
    event.data.ptr = &c->side[1];
    return epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, c->socket[1].Get(), &event) == 0;
  }

  void OnAskEvent(std::uint32_t events) {
    if (!m_ask->OnEvent(events, [this](const AskLine::Asked& asked, const std::string& answer) {
          Answered(asked, answer);
        })) {
      AskFailed();
    }
  }

  // A question's answer: the connection goes on, or is closed when the
  // answer does not allow it.
  void Answered(const AskLine::Asked& asked, std::string_view answer) {
    Connection* c = asked.connection;
    c->asking = false;
    if (c->closed) {
      m_ended.push_back(c);
      return;
    }
    if (!Allows(asked.kind, answer)) return Close(c);
    if (asked.kind == AskLine::Kind::Connect) {
      if (!ConnectOn(c)) return Close(c);
    } else {
      c->lane[0].held = false;
    }
    Pump(c);
  }

  // Without its answers no connection can go on, and none may go on unasked.
  [[noreturn]] static void AskFailed() {
    std::fprintf(stderr, "bare_relay: the connection to the client's pipe failed\n");
    std::_Exit(1);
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
    // Until it is let on, only what the program's socket reports is noted.
    if (!c->upstream) return;
    Pump(c);
  }

  void Pump(Connection* c) {
    if (!PumpLane(c, 0) || !PumpLane(c, 1)) return Close(c);
    if (c->lane[0].endPassed && c->lane[1].endPassed) Close(c);
  }

  // Moves lane `from`'s bytes on until a socket would block, or (with
  // --ask) a chunk from the program waits for its answer; false on an error
  // of either socket.
  bool PumpLane(Connection* c, int from) {
    const int to = 1 - from;
    Lane& lane = c->lane[from];
    for (;;) {
      if (lane.held) return true;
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
        if (from == 0 && m_ask) {
          lane.held = true;
          c->asking = true;
          m_ask->Ask(c, AskLine::Kind::Chunk, std::string_view(c->site, c->siteLength));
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
  // it). A question still out names the connection: it is released when
  // its answer comes.
  void Close(Connection* c) {
    if (!c->closed) --m_open;
    c->closed = true;
    c->socket[0].Reset();
    c->socket[1].Reset();
    if (!c->asking) m_ended.push_back(c);
  }

  platform::UniqueFd m_listener;
  platform::UniqueFd m_epoll;
  sockaddr_in m_self;
  std::unique_ptr<AskLine> m_ask;
  unsigned m_connections = 0;
  unsigned m_open = 0;  // connections accepted and not closed
  const bool m_pollProcessors = ThreadCount() >= kAnswerPollProcessors;
  platform::AnswerPollBackOff m_pollBackOff;
  std::vector<Connection*> m_ended;
  std::vector<Connection*> m_spare;
};

// With --ask: the socket path of the pipe to ask (a pipe name, or a path
// when it begins with "/"); empty when the name does not resolve.
std::string AskPath(const char* pipe) {
  if (pipe[0] == '/') return pipe;
  platform::pipe::PipeAddress address;
  if (platform::pipe::ResolvePipeName(platform::text::Utf8ToWide(pipe), address) != platform::pipe::PipeResult::Ok) {
    return {};
  }
  return address.socketPath.native();
}

// A loop's kept connection to the pipe at `path`; null (with a message)
// when it cannot be made.
std::unique_ptr<AskLine> ConnectAsk(const std::string& path) {
  int error = 0;
  platform::UniqueFd socket = platform::pipe::OpenUnixStreamSocket(error);
  if (socket) error = platform::pipe::ConnectUnixStream(socket.Get(), path, kAskConnectMs);
  if (!socket || error != 0) {
    std::fprintf(stderr, "bare_relay: cannot reach the pipe at %s: %s\n", path.c_str(), std::strerror(error));
    return nullptr;
  }
  return std::make_unique<AskLine>(std::move(socket));
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  const char* pipe = nullptr;
  if (argc > 1 && std::strcmp(argv[1], "--ask") == 0) {
    pipe = argc > 2 ? argv[2] : "";
    next = 3;
  }
  const long wanted = argc == next + 1 ? std::strtol(argv[next], nullptr, 10) : 0;
  if (argc > next + 1 || wanted < 0 || wanted > 65535 || (pipe != nullptr && pipe[0] == '\0')) {
    std::fprintf(stderr, "usage: bare_relay [--ask PIPE] [PORT]\n");
    return 2;
  }
  std::string askPath;
  if (pipe != nullptr) {
    askPath = AskPath(pipe);
    if (askPath.empty()) {
      std::fprintf(stderr, "bare_relay: no pipe named %s\n", pipe);
      return 2;
    }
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
    std::unique_ptr<AskLine> ask;
    if (!askPath.empty() && !(ask = ConnectAsk(askPath))) return 1;
    loops.push_back(std::make_unique<RelayThread>(std::move(listener), std::move(epoll), port, std::move(ask)));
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
