#include "platform/netfilter/relay_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/stage_times.h"
#include "platform/netfilter/conntrack.h"
#include "platform/netfilter/original_destination.h"
#include "platform/netfilter/relay_loop.h"

namespace platform::netfilter {
namespace {

constexpr std::size_t kMaxWriteSegments = 64;
constexpr std::size_t kBulkPipeBytes = 1 << 20;
constexpr auto kNoDeadline = RelayConnection::Clock::time_point::max();

int SideIndex(RelayConnection::Side side) { return static_cast<int>(side); }
RelayConnection::Side SourceSide(Direction d) {
  return d == Direction::kOutbound ? RelayConnection::Side::kClient : RelayConnection::Side::kUpstream;
}
RelayConnection::Side SinkSide(Direction d) {
  return d == Direction::kOutbound ? RelayConnection::Side::kUpstream : RelayConnection::Side::kClient;
}

// Set on every relayed socket as soon as it exists (the program's side takes
// it over from the listener): when the process dies, the kernel closes the
// socket with a reset, so neither peer takes a cut stream for a complete one.
// Cleared only before an orderly close.
void AbortOnClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Before an orderly close: the socket ends with a FIN, not a reset.
void KeepLingerOff(int fd) {
  linger normal{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &normal, sizeof normal);
}

// The program already chose when its segments go out; holding the relay's
// copies back for Nagle's algorithm would only add a delay per hop.
void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Bytes that go as one segment on any path (the segment size every IPv4
// host takes without being told; IPv6 paths take more).
constexpr std::size_t kOneSmallSegment = 536;

// A delayed acknowledgement of what the relay just read would hold the
// sender's next segment back (its Nagle waits for it); the kernel turns
// quick acknowledgement off again by itself, so it is set after each read.
void QuickAck(int fd, LoopCounters& counters) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  counters.quick_acks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void ResetNow(int fd) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  connect(fd, &unspecified, sizeof unspecified);
}

// Counts a handler callback of the connection while it runs.
class RelayConnection::CallbackScope {
 public:
  explicit CallbackScope(RelayConnection& connection) : m_connection(connection) { ++m_connection.m_inCallback; }
  ~CallbackScope() { --m_connection.m_inCallback; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  RelayConnection& m_connection;
};

RelayConnection::RelayConnection(RelayLoop& loop, std::uint64_t id, int client_fd, const Endpoint& peer,
                                 const Endpoint& relay_local)
    : m_loop(loop), m_relayLocal(relay_local), m_relayPeer(peer), m_client(client_fd) {
  m_info.id = id;
  m_info.client = peer;
  m_info.reactor = &loop.reactor();
  m_acceptedAt = Clock::now();
  if (platform::StageTimes::Current() != nullptr) m_phaseAt = m_acceptedAt;
}

RelayConnection::~RelayConnection() = default;

std::optional<Endpoint> RelayConnection::FindDestination() {
  const Endpoint peer = m_info.client;
  const auto original = peer.empty() ? std::nullopt : OriginalDestinationOf(m_client.Get(), m_relayLocal);
  if (!original) {
    // Someone connected to the relay's port directly; there is nowhere to
    // relay to.
    m_loop.Log("connection " + std::to_string(m_info.id) + " was not redirected; resetting it");
    Finish(CloseReason::kReset, true);
    return std::nullopt;
  }
  m_info.destination = *original;
  if (TargetsRelay(m_info.destination)) {
    m_loop.Log("connection " + std::to_string(m_info.id) + " is aimed at the relay itself; resetting it");
    Finish(CloseReason::kReset, true);
    return std::nullopt;
  }
  return original;
}

void RelayConnection::Begin(std::optional<SocketOwner> known) {
  // With the uid known, a user over its share is turned away before the
  // lookup thread spends time on the process, and before the loop watches
  // the socket.
  OwnerQuery query;
  query.loop = &m_loop;
  query.id = m_info.id;
  query.peer = m_info.client;
  query.destination = m_info.destination;
  query.relay_local = m_relayLocal;
  query.accepted = m_acceptedAt;
  query.known = std::move(known);
  if (query.known) {
    m_info.uid = query.known->uid;
    if (!AdmitUser()) return;
    TraceWhenWatched();
  }
  m_clientIo = m_loop.Watch(m_client.Get(), m_info.id, Side::kClient);
  if (m_clientIo == 0) {
    m_loop.Log(std::string("epoll_ctl: ") + std::strerror(errno));
    Finish(CloseReason::kReset, true);
    return;
  }
  // A known program's new socket is mostly where a guess says: no hand-off
  // to the lookup thread and back.
  if (query.known) {
    if (auto owner = m_loop.OwnerAtOnce(query)) {
      OwnerFound(std::move(owner));
      return;
    }
  }
  m_loop.AskOwner(std::move(query));
}

bool RelayConnection::AdmitUser() {
  UserShares& users = m_loop.shared().users;
  if (!users.Admit(m_info.uid)) {
    if (const std::size_t refused = users.NoteRefusal(m_info.uid, Clock::now())) {
      m_loop.Log("connection " + std::to_string(m_info.id) + ": uid " + std::to_string(m_info.uid) +
                 " holds its share of connections; resetting it (" + std::to_string(refused) +
                 " reset since the last note)");
    }
    // An unwatched socket can wait for its reset on the loop's hold, which
    // then sends it and forgets the tracked entry.
    const bool held = m_clientIo == 0 && m_loop.HoldRefused(m_client, ConntrackTuple{m_relayLocal, m_relayPeer});
    Finish(CloseReason::kReset, !held);
    return false;
  }
  m_admitted = true;
  return true;
}

void RelayConnection::OwnerFound(std::optional<SocketOwner> owner) {
  if (m_phase != Phase::kIdentifying) return;
  NextPhaseTime(platform::Stage::kAcceptToOwner);
  if (owner) {
    m_info.uid = owner->uid;
    m_info.pid = owner->pid;
    m_info.executable = std::move(owner->executable);
    m_info.processRead = owner->processRead;
    m_info.processUid = owner->processUid;
    m_ownerFd = owner->fd;
    m_ownerInode = owner->inode;
    if (!owner->local.empty()) m_info.client = owner->local;
  }
  if (!m_admitted && !AdmitUser()) return;
  TraceWhenWatched();
  Mark(platform::StageTrace::Mark::kOwner);
  m_phase = Phase::kDeciding;
  m_handlerKnows = true;
  ApplyConnect(AskConnect());
}

void RelayConnection::ApplyConnect(const RelayConnectVerdict& verdict) {
  switch (verdict.action) {
    case RelayConnectVerdict::Action::kPending:
      m_decideDeadline = Clock::now() + m_loop.options().decision_timeout;
      Rearm();
      return;
    case RelayConnectVerdict::Action::kReset:
      Finish(CloseReason::kReset, true);
      return;
    case RelayConnectVerdict::Action::kAllow:
    case RelayConnectVerdict::Action::kRedirect:
    case RelayConnectVerdict::Action::kAbsorb:
      break;
  }
  NextPhaseTime(platform::Stage::kOwnerToVerdict);
  Mark(platform::StageTrace::Mark::kVerdict);
  m_lanes[IndexOf(Direction::kOutbound)].inspect = verdict.inspect_outbound;
  m_lanes[IndexOf(Direction::kInbound)].inspect = verdict.inspect_inbound;
  m_forwardShutdown = verdict.forward_shutdown;
  if (verdict.action == RelayConnectVerdict::Action::kAbsorb) {
    m_absorbing = true;
    // Nothing will ever come from upstream. Forwarding closes the program's
    // side once it has closed its own; otherwise the handler says when.
    if (!m_forwardShutdown) m_lanes[IndexOf(Direction::kInbound)].source_eof = true;
    m_phase = Phase::kOpen;
    Rearm();
    Pump();
    return;
  }
  if (verdict.action == RelayConnectVerdict::Action::kRedirect) {
    if (verdict.redirect_to.empty() || verdict.redirect_to.port == 0) {
      m_loop.Log("connection " + std::to_string(m_info.id) + ": redirect without a target; resetting it");
      Finish(CloseReason::kReset, true);
      return;
    }
    StartUpstream(verdict.redirect_to);
  } else {
    StartUpstream(m_info.destination);
  }
}

void RelayConnection::ResolveConnect(const RelayConnectVerdict& verdict) {
  if (m_phase != Phase::kDeciding || verdict.action == RelayConnectVerdict::Action::kPending) return;
  ApplyConnect(verdict);
}

namespace {

// Whom a connection of unknown owner speaks for: nobody's rights, never
// root's.
constexpr std::uint32_t kNobodyUid = 65534;

// The relay's effective uid does not change while it runs: asked once.
bool RelayRunsAsRoot() {
  static const bool asRoot = ::geteuid() == 0;
  return asRoot;
}

// The relay's socket to the server, counted as the program's user's: the
// relay speaks for the program, and a local server that asks who is calling
// (sock_diag, /proc/net/tcp: the socket's uid) must learn the program's
// user, never the relay's root. The socket is given to that user before it
// connects (one call: the kernel takes a socket's new owner as its uid); a
// socket that cannot be given is not used.
int UpstreamSocketOf(int family, std::uint32_t uid) {
  platform::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || !RelayRunsAsRoot() || uid == 0) return fd.Release();
  const auto owner = static_cast<uid_t>(uid == kUnknownUid ? kNobodyUid : uid);
  if (::fchown(fd.Get(), owner, static_cast<gid_t>(-1)) == 0) return fd.Release();
  const int error = errno;
  fd.Reset();
  errno = error;
  return -1;
}

}  // namespace

void RelayConnection::StartUpstream(const Endpoint& target) {
  if (TargetsRelay(target)) {
    m_loop.Log("connection " + std::to_string(m_info.id) + ": target " + target.ToString() +
               " is the relay itself; resetting it");
    Finish(CloseReason::kReset, true);
    return;
  }
  const int fd = UpstreamSocketOf(target.family, m_info.uid);
  if (fd < 0) {
    m_loop.Log(std::string("socket: ") + std::strerror(errno));
    Finish(CloseReason::kUpstreamFailed, true);
    return;
  }
  m_upstream.Reset(fd);
  m_upstreamTarget = target;
  AbortOnClose(fd);
  // The redirect rules know a packet's socket by the uid of whoever made it
  // (netfilter reads the maker's credentials, not the owner that fchown
  // gave the socket), and root is never a filtered user: a socket the relay
  // made as root passes them unmarked. Made by any other uid, it carries
  // the mark they let pass.
  const std::uint32_t mark = m_loop.options().upstream_mark;
  if (mark != 0 && !RelayRunsAsRoot() && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    m_loop.Log(std::string("SO_MARK: ") + std::strerror(errno));
  }
  sockaddr_storage ss{};
  const socklen_t len = target.ToSockaddr(&ss);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Watched only now: an unconnected socket would report a hang-up at once.
  if (rc == 0 || errno == EINPROGRESS) m_upstreamIo = m_loop.Watch(fd, m_info.id, Side::kUpstream);
  if (m_upstreamIo == 0) {
    Finish(CloseReason::kUpstreamFailed, true);
    return;
  }
  if (rc == 0) {
    UpstreamConnected();
    return;
  }
  m_phase = Phase::kConnecting;
  m_connectDeadline = Clock::now() + m_loop.options().connect_timeout;
  Rearm();
}

void RelayConnection::UpstreamConnected() {
  NextPhaseTime(platform::Stage::kUpstreamConnect);
  Mark(platform::StageTrace::Mark::kConnected);
  m_phase = Phase::kOpen;
  m_writable[SideIndex(Side::kUpstream)] = true;
  Rearm();
  Pump();
}

void RelayConnection::TraceWhenWatched() {
  if (m_marks || !platform::StageTrace::Watches(m_info.uid)) return;
  m_marks = platform::StageTrace::MarksFor(m_info.uid);
  (*m_marks)[static_cast<std::size_t>(platform::StageTrace::Mark::kAccepted)] = m_acceptedAt;
}

void RelayConnection::NextPhaseTime(platform::Stage ended) {
  if (m_phaseAt == Clock::time_point{}) return;
  const Clock::time_point now = Clock::now();
  platform::StageTimes::Record(ended, m_phaseAt, now);
  m_phaseAt = now;
}

void RelayConnection::OpenPipe(Lane& lane) {
  int fds[2];
  // Without a pipe the direction goes through buffers like an inspected
  // one; nothing else changes.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
  lane.pipe_read.Reset(fds[0]);
  lane.pipe_write.Reset(fds[1]);
  // A larger pipe moves a bulk transfer in fewer, larger splices. Its pages
  // are the kernel's, and only while bytes are in flight; the default size
  // serves when the kernel refuses.
  fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kBulkPipeBytes));
  const int size = fcntl(fds[1], F_GETPIPE_SZ);
  lane.pipe_capacity = size > 0 ? static_cast<std::size_t>(size) : 0;
}

void RelayConnection::HandleEvent(Side side, std::uint32_t events) {
  const int s = SideIndex(side);
  if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) m_readable[s] = true;
  if (events & (EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) m_readToEnd[s] = true;
  if (events & EPOLLRDHUP) m_endQueued[s] = true;
  if (events & (EPOLLPRI | EPOLLERR)) m_oddEnd[s] = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) m_writable[s] = true;
  switch (m_phase) {
    case Phase::kIdentifying:
    case Phase::kDeciding:
      // Only a reset counts here; a program may well half-close after its
      // request while the decision is awaited.
      if (events & (EPOLLERR | EPOLLHUP)) Finish(CloseReason::kPeerReset, true);
      return;
    case Phase::kConnecting:
      if (side == Side::kClient) {
        if (events & (EPOLLERR | EPOLLHUP)) Finish(CloseReason::kPeerReset, true);
        return;
      }
      // A connect that failed, or whose connection was reset already, is
      // reported with EPOLLERR or EPOLLHUP (the socket's error is set); one
      // that worked only with EPOLLOUT, so the events say which, and the
      // error itself (SO_ERROR) need not be asked for.
      if (events & (EPOLLERR | EPOLLHUP)) {
        Finish(CloseReason::kUpstreamFailed, true);
      } else if (events & EPOLLOUT) {
        UpstreamConnected();
      }
      return;
    case Phase::kOpen:
      Pump();
      return;
    case Phase::kDone:
      return;
  }
}

void RelayConnection::HandleDeadline(Clock::time_point now) {
  if (m_phase != Phase::kDone && now >= m_handlerTimer) {
    m_handlerTimer = kNoDeadline;
    TellTimer();
    if (m_phase == Phase::kDone) return;
  }
  switch (m_phase) {
    case Phase::kDeciding:
      if (now >= m_decideDeadline) {
        m_loop.Log("connection " + std::to_string(m_info.id) + ": no decision in time; resetting it");
        Finish(CloseReason::kDecisionTimeout, true);
        return;
      }
      break;
    case Phase::kConnecting:
      if (now >= m_connectDeadline) {
        Finish(CloseReason::kUpstreamFailed, true);
        return;
      }
      break;
    case Phase::kOpen:
      for (const Lane& lane : m_lanes) {
        if (lane.pending && now >= lane.deadline) {
          m_loop.Log("connection " + std::to_string(m_info.id) + ": no data decision in time; resetting it");
          Finish(CloseReason::kDecisionTimeout, true);
          return;
        }
      }
      break;
    case Phase::kIdentifying:
    case Phase::kDone:
      break;
  }
  // The armed deadline has come: whatever was kept armed early is replaced.
  Rearm(true);
}

void RelayConnection::Rearm(bool exact) {
  Clock::time_point next = kNoDeadline;
  switch (m_phase) {
    case Phase::kDeciding:
      next = m_decideDeadline;
      break;
    case Phase::kConnecting:
      next = m_connectDeadline;
      break;
    case Phase::kOpen:
      for (const Lane& lane : m_lanes) {
        if (lane.pending) next = std::min(next, lane.deadline);
      }
      break;
    case Phase::kIdentifying:
    case Phase::kDone:
      break;
  }
  if (m_phase != Phase::kDone) next = std::min(next, m_handlerTimer);
  // A later deadline (or none) leaves the armed one in place until it comes:
  // a held chunk, then its answer, would otherwise take the loop's entry out
  // and put it back once each. Coming early, it only arms the next one
  // (HandleDeadline), at most once per decision timeout.
  if (!exact && next > m_armed) return;
  m_loop.MoveDeadline(m_info.id, m_armed, next);
  m_armed = next;
}

void RelayConnection::Push(Lane& lane, Segment segment) {
  // An empty segment (and its read buffer) goes at once.
  if (segment.length == 0) return;
  lane.queued += segment.length;
  lane.queue.push_back(std::move(segment));
}

void RelayConnection::Discard(Lane& lane) {
  lane.queue.clear();
  lane.head_offset = 0;
  lane.queued = 0;
}

void RelayConnection::ApplyData(Direction direction, ChunkVerdict verdict, Segment chunk) {
  Lane& lane = m_lanes[IndexOf(direction)];
  switch (verdict.action) {
    case ChunkVerdict::Action::kPass:
      Push(lane, std::move(chunk));
      return;
    case ChunkVerdict::Action::kDrop:
      break;
    case ChunkVerdict::Action::kReplace: {
      const std::size_t length = verdict.bytes.size();
      Push(lane, Segment{std::move(verdict.bytes), length, {}});
      break;
    }
    case ChunkVerdict::Action::kReset:
      Finish(CloseReason::kReset, true);
      return;
    case ChunkVerdict::Action::kPending:
      lane.pending = true;
      lane.held = std::move(chunk);
      lane.heldAt = platform::StageTimes::Start();
      // Well past the handler's own bound: the loop's latest clock reading
      // is base enough.
      lane.deadline = m_loop.RecentNow() + m_loop.options().decision_timeout;
      Rearm();
      return;
  }
}

void RelayConnection::ResolveData(Direction direction, ChunkVerdict verdict, Clock::time_point now) {
  Lane& lane = m_lanes[IndexOf(direction)];
  if (m_phase != Phase::kOpen || !lane.pending || verdict.action == ChunkVerdict::Action::kPending) return;
  lane.pending = false;
  Segment held = std::move(lane.held);
  lane.held = Segment{};
  if (lane.heldAt != Clock::time_point{}) {
    const bool outbound = direction == Direction::kOutbound;
    if (now == Clock::time_point{}) now = Clock::now();
    platform::StageTimes::Record(outbound ? platform::Stage::kRequestDecision : platform::Stage::kAnswerDecision,
                                 lane.heldAt, now);
    lane.heldAt = {};
    if (outbound && verdict.action != ChunkVerdict::Action::kDrop) m_requestSentAt = now;
  }
  ApplyData(direction, std::move(verdict), std::move(held));
  if (m_phase != Phase::kOpen) return;
  Rearm();
  Pump();
}

void RelayConnection::Send(Direction direction, std::string bytes) {
  Lane& lane = m_lanes[IndexOf(direction)];
  if (m_phase != Phase::kOpen || lane.sink_shut || SinkFd(direction) < 0) return;
  const std::size_t length = bytes.size();
  Push(lane, Segment{std::move(bytes), length, {}});
  // Within a callback the pump that called it, or AfterCallback, writes.
  if (!in_callback()) Pump();
}

void RelayConnection::ShutdownWrite(Direction direction) {
  if (m_phase != Phase::kOpen) return;
  m_lanes[IndexOf(direction)].shutdown_requested = true;
  if (!in_callback()) Pump();
}

bool RelayConnection::PassNext(Direction direction, std::uint64_t count) {
  Lane& lane = m_lanes[IndexOf(direction)];
  if (m_phase != Phase::kOpen || !lane.inspect) return false;
  lane.pass = count;
  return true;
}

void RelayConnection::RequestReset() {
  if (in_callback()) {
    m_resetAfterCallback = true;
    return;
  }
  Finish(CloseReason::kReset, true);
}

void RelayConnection::SetHandlerTimer(Clock::time_point when) {
  if (m_phase == Phase::kDone) return;
  m_handlerTimer = when;
  Rearm();
}

void RelayConnection::RunCall(const std::function<void()>& task) {
  if (m_phase == Phase::kDone || !task) return;
  {
    CallbackScope scope(*this);
    try {
      task();
    } catch (...) {
      m_loop.Log("connection " + std::to_string(m_info.id) + ": the handler threw; resetting it");
      m_resetAfterCallback = true;
    }
  }
  AfterCallback();
}

void RelayConnection::AfterCallback() {
  if (in_callback() || m_phase == Phase::kDone) return;
  if (m_resetAfterCallback) {
    m_resetAfterCallback = false;
    Finish(CloseReason::kReset, true);
    return;
  }
  if (m_phase == Phase::kOpen) Pump();
}

void RelayConnection::Pump() {
  bool moved = true;
  while (moved && m_phase == Phase::kOpen) {
    moved = PumpLane(Direction::kOutbound);
    if (m_phase != Phase::kOpen) return;
    moved = PumpLane(Direction::kInbound) || moved;
  }
  if (m_phase != Phase::kOpen) return;
  for (const Lane& lane : m_lanes) {
    if (!lane.source_eof || !lane.sink_shut || lane.unsent() != 0 || lane.pending) return;
  }
  Finish(CloseReason::kFinished, false);
}

void RelayConnection::BeforeUpstreamWrite(std::size_t bytes) {
  if (m_upstreamSendsAtOnce) return;
  if (m_upstreamWritten || bytes > kOneSmallSegment) {
    SetNoDelay(m_upstream.Get());
    m_upstreamSendsAtOnce = true;
  }
  m_upstreamWritten = true;
}

bool RelayConnection::WriteLane(Lane& lane, int sink, bool& sink_writable, bool end_follows) {
  bool moved = false;
  if (sink >= 0 && sink == m_upstream.Get() && sink_writable && lane.unsent() > 0) BeforeUpstreamWrite(lane.unsent());
  // The pipe's bytes were read before anything now queued.
  while (lane.in_pipe > 0 && sink_writable) {
    const ssize_t n = splice(lane.pipe_read.Get(), nullptr, sink, nullptr, lane.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      lane.in_pipe -= static_cast<std::size_t>(n);
      moved = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sink_writable = false;
    } else {
      Finish(CloseReason::kPeerReset, true);
      return false;
    }
  }
  while (lane.in_pipe == 0 && lane.queued > 0 && sink_writable) {
    iovec parts[kMaxWriteSegments];
    std::size_t count = 0;
    std::size_t offset = lane.head_offset;
    auto it = lane.queue.begin();
    for (; it != lane.queue.end() && count < kMaxWriteSegments; ++it) {
      parts[count].iov_base = it->data() + offset;
      parts[count].iov_len = it->length - offset;
      ++count;
      offset = 0;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    // The queue's last bytes, with the end right behind them: held for the
    // end (shutdown, or the orderly close's FIN), which the kernel puts on
    // the same segment; one segment for the peer to take instead of two.
    // Should the end not come, the kernel still sends them once what is in
    // flight is acknowledged, or with the next write.
    const int more = end_follows && it == lane.queue.end() ? MSG_MORE : 0;
    const ssize_t n = sendmsg(sink, &message, MSG_NOSIGNAL | more);
    if (n > 0) {
      moved = true;
      if (&lane == &m_lanes[IndexOf(Direction::kOutbound)]) Mark(platform::StageTrace::Mark::kRequestSent);
      std::size_t left = static_cast<std::size_t>(n);
      lane.queued -= left;
      while (left > 0) {
        Segment& front = lane.queue.front();
        const std::size_t rest = front.length - lane.head_offset;
        if (left < rest) {
          lane.head_offset += left;
          break;
        }
        left -= rest;
        lane.head_offset = 0;
        lane.queue.pop_front();
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sink_writable = false;
    } else {
      Finish(CloseReason::kPeerReset, true);
      return false;
    }
  }
  return moved;
}

bool RelayConnection::PumpLane(Direction direction) {
  Lane& lane = m_lanes[IndexOf(direction)];
  const int source = SourceFd(direction);
  const int sink = SinkFd(direction);
  bool& source_readable = m_readable[SideIndex(SourceSide(direction))];
  const bool read_to_end = m_readToEnd[SideIndex(SourceSide(direction))];
  const bool end_queued = m_endQueued[SideIndex(SourceSide(direction))] && !m_oddEnd[SideIndex(SourceSide(direction))];
  bool& sink_writable = m_writable[SideIndex(SinkSide(direction))];

  // Bytes for a sink that is closed for writing, or that an absorbed
  // connection does not have, go nowhere. (The pipe is empty then: nothing
  // is spliced towards a closed sink.)
  if (lane.sink_shut || sink < 0) Discard(lane);
  const bool end_wanted =
      lane.shutdown_requested || (m_forwardShutdown && lane.source_eof) || (sink < 0 && lane.source_eof);
  // Once everything is written, the sink's end goes at once: below, or with
  // the orderly close (EndsWithThisLane).
  const bool end_follows = end_wanted && !lane.sink_shut && !lane.pending && sink >= 0;
  bool moved = WriteLane(lane, sink, sink_writable, end_follows);
  if (m_phase != Phase::kOpen) return false;

  if (lane.unsent() == 0 && end_wanted && !lane.sink_shut && !lane.pending) {
    if (sink >= 0 && !EndsWithThisLane(direction)) shutdown(sink, SHUT_WR);
    lane.sink_shut = true;
    moved = true;
  }

  const std::size_t buffer_limit = m_loop.options().buffer_limit;
  bool read_buffered = false;
  // The last buffered read ended a message of this direction (its handler
  // said so): the sender waits for the answer, which carries the
  // acknowledgement, so none need be forced out.
  bool read_ends_message = false;
  while (!lane.pending && !lane.source_eof && source_readable) {
    ssize_t n;
    // Bytes that no handler sees: a direction that is not inspected, or
    // what the handler let pass. An inspected direction reads no further
    // than its pass, so that the bytes after it come to OnData.
    const bool unasked = !lane.inspect || lane.pass > 0;
    const bool splicing = unasked && lane.pipe_write.Valid() && !lane.sink_shut;
    // Bytes in buffers are the relay's memory and stay within the buffer
    // limit; the pipe's bytes are the kernel's, within the pipe's size.
    const std::size_t limit = splicing ? std::max(buffer_limit, lane.pipe_capacity) : buffer_limit;
    if (lane.unsent() >= limit) break;
    const std::size_t most =
        lane.inspect ? static_cast<std::size_t>(std::min<std::uint64_t>(lane.pass, limit)) : limit;
    Segment chunk;
    std::size_t asked = 0;
    if (splicing) {
      // The handler's own bytes go out before anything read after them.
      if (lane.queued > 0) break;
      n = splice(source, nullptr, lane.pipe_write.Get(), nullptr, std::min(most, limit - lane.unsent()),
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } else {
      chunk.read = m_loop.TakeChunkBuffer();
      asked = unasked ? std::min(most, chunk.read.size()) : chunk.read.size();
      n = recv(source, chunk.read.data(), asked, 0);
    }
    if (n > 0) {
      moved = true;
      Mark(direction == Direction::kOutbound ? platform::StageTrace::Mark::kRequestRead
                                             : platform::StageTrace::Mark::kAnswerRead);
      if (lane.inspect && unasked) lane.pass -= static_cast<std::uint64_t>(n);
      if (splicing) {
        lane.in_pipe += static_cast<std::size_t>(n);
        continue;
      }
      read_buffered = true;
      chunk.length = static_cast<std::size_t>(n);
      if (direction == Direction::kInbound && m_requestSentAt != Clock::time_point{}) {
        platform::StageTimes::Record(platform::Stage::kUpstreamAnswer, m_requestSentAt);
        m_requestSentAt = {};
      }
      // A TCP read returns everything queued up to what it asked for, so a
      // shorter one leaves the socket drained, and the edge-triggered watch
      // reports what arrives next: reading again would only find EAGAIN.
      // Not so once the side reported its end (its FIN is taken by reading
      // on) or urgent data (a read stops short at the urgent mark).
      const bool drained = chunk.length < asked && !read_to_end;
      // The end was queued before this read (its event came first), and
      // TCP hands out everything before it: a shorter read leaves only the
      // end, which a further read would merely return as 0.
      const bool ended = chunk.length < asked && end_queued;
      read_ends_message = false;
      if (!unasked) {
        const std::string_view view(chunk.read.data(), chunk.length);
        ChunkVerdict verdict = AskData(direction, view);
        read_ends_message = verdict.message_end;
        ApplyData(direction, std::move(verdict), std::move(chunk));
        if (m_phase != Phase::kOpen) return false;
      } else if (lane.sink_shut || sink < 0) {
        chunk.read.Reset();
      } else {
        // A full read says a bulk transfer runs: from now on its bytes go
        // through the kernel. Small exchanges stay on buffers and hold no
        // pipe.
        if (chunk.length == chunk.read.size() && !lane.pipe_write.Valid()) OpenPipe(lane);
        Push(lane, std::move(chunk));
      }
      // A chunk held for its decision keeps the end back too: the handler
      // hears of it after the verdict, when the read that finds it runs.
      if (ended && !lane.pending) {
        if (!SourceEnded(direction)) return false;
        continue;
      }
      if (drained) {
        source_readable = false;
        break;
      }
      continue;
    }
    chunk.read.Reset();
    if (n == 0) {
      moved = true;
      if (!SourceEnded(direction)) return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // With bytes in the pipe, a full pipe says the same; the source is
      // known to be drained only when the pipe was empty.
      if (!splicing || lane.in_pipe == 0) source_readable = false;
      break;
    } else {
      Finish(CloseReason::kPeerReset, true);
      return false;
    }
  }
  // A bulk transfer (spliced) needs no quick acknowledgement: its segments
  // come in full, and the kernel acknowledges every second one anyway; the
  // extra acknowledgement cost a system call and a packet per wake-up.
  // Nor does a read that ended a message: nothing of it is held back.
  if (read_buffered && !read_ends_message && source >= 0) QuickAck(source, m_loop.counters());
  return moved;
}

bool RelayConnection::SourceEnded(Direction direction) {
  m_lanes[IndexOf(direction)].source_eof = true;
  if (m_absorbing && m_forwardShutdown) m_lanes[IndexOf(Direction::kInbound)].source_eof = true;
  TellEndOfStream(direction);
  return m_phase == Phase::kOpen;
}

bool RelayConnection::EndsWithThisLane(Direction direction) const {
  const Lane& other = m_lanes[IndexOf(direction == Direction::kOutbound ? Direction::kInbound : Direction::kOutbound)];
  return m_lanes[IndexOf(direction)].source_eof && other.source_eof && other.sink_shut && other.unsent() == 0 &&
         !other.pending;
}

void RelayConnection::Fail(CloseReason reason) { Finish(reason, true); }

void RelayConnection::Finish(CloseReason reason, bool reset) {
  if (m_phase == Phase::kDone) return;
  m_phase = Phase::kDone;
  if (m_marks) {
    Mark(platform::StageTrace::Mark::kClosed);
    platform::StageTrace::Write(m_relayPeer.port, *m_marks);
  }
  for (std::uint64_t* io : {&m_clientIo, &m_upstreamIo}) {
    if (*io != 0) m_loop.Forget(*io);
    *io = 0;
  }
  const std::optional<Endpoint> upstreamLocal =
      reset && m_upstream.Valid() ? LocalEndpointOf(m_upstream.Get()) : std::nullopt;
  for (platform::UniqueFd* fd : {&m_client, &m_upstream}) {
    // Both sockets abort on close already; an orderly end clears that first.
    // A reset goes out at once (see ForgetTrackedConnections).
    if (fd->Valid() && !reset) KeepLingerOff(fd->Get());
    if (fd->Valid() && reset) ResetNow(fd->Get());
    fd->Reset();
  }
  if (reset) ForgetTrackedConnections(upstreamLocal);
  for (Lane& lane : m_lanes) {
    Discard(lane);
    lane.pipe_read.Reset();
    lane.pipe_write.Reset();
    lane.in_pipe = 0;
  }
  m_loop.MoveDeadline(m_info.id, m_armed, kNoDeadline);
  m_armed = kNoDeadline;
  if (m_admitted) {
    m_loop.shared().users.Release(m_info.uid);
    m_admitted = false;
  }
  if (reset) m_loop.shared().resets++;
  NoteOwnerLetsGo(m_lanes[IndexOf(Direction::kOutbound)].source_eof);
  if (!m_handlerKnows) return;
  CallbackScope scope(*this);
  try {
    m_loop.handler().OnClosed(m_info, reason);
  } catch (...) {
    m_loop.Log("connection " + std::to_string(m_info.id) + ": the handler threw at its close");
  }
}

// A connection that a reset from its reply side closed stays tracked, in
// CLOSE, for seconds, and a SYN from its original side does not replace
// such an entry: it inherits its address translation. So the program's next
// connection from the same port to the same server, or the relay's own
// upstream one that the kernel happens to give that port, would be sent to
// the relay again (the bypass mark's rule sees only new connections), and a
// program's connection on the ports of an upstream one that its server
// reset would go past the relay. The entries go with the sockets, after
// their resets went out (ResetNow): a reset must still be translated on its
// way out. One netlink exchange each, on resets only.
void RelayConnection::ForgetTrackedConnections(const std::optional<Endpoint>& upstream_local) const {
  if (!m_info.destination.empty() && !m_relayPeer.empty()) {
    ForgetTrackedConnection(ConntrackTuple{m_relayLocal, m_relayPeer}, TupleSide::kReply);
  }
  if (upstream_local && !m_upstreamTarget.empty()) {
    ForgetTrackedConnection(ConntrackTuple{*upstream_local, m_upstreamTarget}, TupleSide::kOriginal);
  }
}

void RelayConnection::NoteOwnerLetsGo(bool programEnded) {
  const OwnerNote note = programEnded ? OwnerNote::kFree : OwnerNote::kSoon;
  if (m_info.pid <= 0 || m_ownerFd < 0 || m_ownerNoted >= note) return;
  m_ownerNoted = note;
  m_loop.NoteOwnerClosed(m_info.uid, m_info.pid, m_ownerFd, m_ownerInode, programEnded);
}

// A handler that throws must not end the relay's thread (and the process);
// its connection is reset instead.
RelayConnectVerdict RelayConnection::AskConnect() {
  RelayConnectVerdict verdict;
  {
    CallbackScope scope(*this);
    try {
      verdict = m_loop.handler().OnConnect(m_info);
    } catch (...) {
      m_loop.Log("connection " + std::to_string(m_info.id) + ": the handler threw; resetting it");
      verdict = RelayConnectVerdict::Reset();
    }
  }
  if (m_resetAfterCallback) {
    m_resetAfterCallback = false;
    verdict = RelayConnectVerdict::Reset();
  }
  return verdict;
}

void RelayConnection::TellEndOfStream(Direction direction) {
  // The server ended: a program mostly closes its socket as soon as it has
  // read to that end, and opens its next one (Connection: close) before
  // the relay hears of the close. Told now, the lookup of that next socket
  // tries this number instead of reading all the program's descriptors; a
  // program that keeps the socket costs a few readlinks. The program's own
  // end, when it comes, puts the number before those still held.
  NoteOwnerLetsGo(direction == Direction::kOutbound);
  {
    CallbackScope scope(*this);
    try {
      m_loop.handler().OnEndOfStream(m_info, direction);
    } catch (...) {
      m_loop.Log("connection " + std::to_string(m_info.id) + ": the handler threw; resetting it");
      m_resetAfterCallback = true;
    }
  }
  if (m_resetAfterCallback) {
    m_resetAfterCallback = false;
    Finish(CloseReason::kReset, true);
  }
}

void RelayConnection::TellTimer() {
  {
    CallbackScope scope(*this);
    try {
      m_loop.handler().OnTimer(m_info);
    } catch (...) {
      m_loop.Log("connection " + std::to_string(m_info.id) + ": the handler threw; resetting it");
      m_resetAfterCallback = true;
    }
  }
  AfterCallback();
}

ChunkVerdict RelayConnection::AskData(Direction direction, std::string_view chunk) {
  ChunkVerdict verdict;
  {
    CallbackScope scope(*this);
    try {
      verdict = m_loop.handler().OnData(m_info, direction, chunk);
    } catch (...) {
      m_loop.Log("connection " + std::to_string(m_info.id) + ": the handler threw; resetting it");
      verdict = ChunkVerdict::Reset();
    }
  }
  if (m_resetAfterCallback) {
    m_resetAfterCallback = false;
    verdict = ChunkVerdict::Reset();
  }
  return verdict;
}

bool RelayConnection::TargetsRelay(const Endpoint& target) const {
  for (const Endpoint& own : m_loop.shared().listen_endpoints) {
    if (target.port == own.port && (target.IsLoopback() || target.IsUnspecifiedAddress())) return true;
  }
  return false;
}

}  // namespace platform::netfilter
