#include "platform/netfilter/relay_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/netfilter/original_destination.h"
#include "platform/netfilter/relay_loop.h"

namespace platform::netfilter {
namespace {

int SideIndex(RelayConnection::Side side) { return static_cast<int>(side); }
int DirIndex(Direction d) { return d == Direction::kOutbound ? 0 : 1; }
RelayConnection::Side SourceSide(Direction d) {
  return d == Direction::kOutbound ? RelayConnection::Side::kClient : RelayConnection::Side::kUpstream;
}
RelayConnection::Side SinkSide(Direction d) {
  return d == Direction::kOutbound ? RelayConnection::Side::kUpstream : RelayConnection::Side::kClient;
}

// A close that sends RST instead of FIN, so the peer's next call fails with
// ECONNRESET rather than seeing an orderly end of the stream.
void ResetAndClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// The program already chose when its segments go out; holding the relay's
// copies back for Nagle's algorithm would only add a delay per hop.
void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

RelayConnection::RelayConnection(RelayLoop& loop, std::uint64_t id, int client_fd)
    : loop_(loop), client_fd_(client_fd) {
  info_.id = id;
}

RelayConnection::~RelayConnection() {
  if (client_fd_ >= 0) ResetAndClose(client_fd_);
  if (upstream_fd_ >= 0) ResetAndClose(upstream_fd_);
}

void RelayConnection::Begin() {
  const auto peer = PeerEndpointOf(client_fd_);
  const auto original = OriginalDestinationOf(client_fd_);
  if (!peer || !original) {
    // Someone connected to the relay's port directly; there is nowhere to
    // relay to.
    loop_.Log("connection " + std::to_string(info_.id) + " was not redirected; resetting it");
    Finish(CloseReason::kReset, true);
    return;
  }
  info_.client = *peer;
  info_.destination = *original;
  if (TargetsRelay(info_.destination)) {
    loop_.Log("connection " + std::to_string(info_.id) + " is aimed at the relay itself; resetting it");
    Finish(CloseReason::kReset, true);
    return;
  }
  SetNoDelay(client_fd_);
  if (!loop_.Watch(client_fd_, info_.id, Side::kClient)) {
    loop_.Log(std::string("epoll_ctl: ") + std::strerror(errno));
    Finish(CloseReason::kReset, true);
    return;
  }
  if (auto owner = loop_.owner_finder().Find(info_.client, info_.destination)) {
    info_.uid = owner->uid;
    info_.pid = owner->pid;
    info_.executable = std::move(owner->executable);
  }
  handler_knows_ = true;
  ApplyConnect(AskConnect());
}

void RelayConnection::ApplyConnect(const ConnectDecision& decision) {
  switch (decision.action) {
    case ConnectDecision::Action::kPending:
      decide_deadline_ = Clock::now() + loop_.options().decision_timeout;
      SetDeadline(decide_deadline_);
      return;
    case ConnectDecision::Action::kReset:
      Finish(CloseReason::kReset, true);
      return;
    case ConnectDecision::Action::kAllow:
    case ConnectDecision::Action::kRedirect:
    case ConnectDecision::Action::kAbsorb:
      break;
  }
  flows_[DirIndex(Direction::kOutbound)].inspect = decision.inspect_outbound;
  flows_[DirIndex(Direction::kInbound)].inspect = decision.inspect_inbound;
  forward_shutdown_ = decision.forward_shutdown;
  if (decision.action == ConnectDecision::Action::kAbsorb) {
    absorbing_ = true;
    // Nothing will ever come from upstream. Forwarding closes the program's
    // side once it has closed its own; otherwise the handler says when.
    if (!forward_shutdown_) flows_[DirIndex(Direction::kInbound)].source_eof = true;
    phase_ = Phase::kOpen;
    Pump();
    return;
  }
  if (decision.action == ConnectDecision::Action::kRedirect) {
    if (decision.redirect_to.empty() || decision.redirect_to.port == 0) {
      loop_.Log("connection " + std::to_string(info_.id) + ": redirect without a target; resetting it");
      Finish(CloseReason::kReset, true);
      return;
    }
    StartUpstream(decision.redirect_to);
  } else {
    StartUpstream(info_.destination);
  }
}

void RelayConnection::ResolveConnect(const ConnectDecision& decision) {
  if (phase_ != Phase::kDeciding || decision.action == ConnectDecision::Action::kPending) return;
  ApplyConnect(decision);
}

void RelayConnection::StartUpstream(const Endpoint& target) {
  if (TargetsRelay(target)) {
    loop_.Log("connection " + std::to_string(info_.id) + ": target " + target.ToString() +
              " is the relay itself; resetting it");
    Finish(CloseReason::kReset, true);
    return;
  }
  const int fd = socket(target.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    loop_.Log(std::string("socket: ") + std::strerror(errno));
    Finish(CloseReason::kUpstreamFailed, true);
    return;
  }
  upstream_fd_ = fd;
  SetNoDelay(fd);
  const std::uint32_t mark = loop_.options().upstream_mark;
  if (mark != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    loop_.Log(std::string("SO_MARK: ") + std::strerror(errno));
  }
  sockaddr_storage ss{};
  const socklen_t len = target.ToSockaddr(&ss);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Watched only now: an unconnected socket would report a hang-up at once.
  if ((rc != 0 && errno != EINPROGRESS) || !loop_.Watch(fd, info_.id, Side::kUpstream)) {
    Finish(CloseReason::kUpstreamFailed, true);
    return;
  }
  if (rc == 0) {
    UpstreamConnected();
    return;
  }
  phase_ = Phase::kConnecting;
  connect_deadline_ = Clock::now() + loop_.options().connect_timeout;
  SetDeadline(connect_deadline_);
}

void RelayConnection::UpstreamConnected() {
  phase_ = Phase::kOpen;
  writable_[SideIndex(Side::kUpstream)] = true;
  Pump();
}

void RelayConnection::HandleEvent(Side side, std::uint32_t events) {
  const int s = SideIndex(side);
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_[s] = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_[s] = true;
  switch (phase_) {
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
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(upstream_fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error == 0 && (events & EPOLLOUT)) {
          UpstreamConnected();
        } else {
          Finish(CloseReason::kUpstreamFailed, true);
        }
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
  switch (phase_) {
    case Phase::kDeciding:
      if (now >= decide_deadline_) {
        loop_.Log("connection " + std::to_string(info_.id) + ": no decision in time; resetting it");
        Finish(CloseReason::kDecisionTimeout, true);
      }
      return;
    case Phase::kConnecting:
      if (now >= connect_deadline_) Finish(CloseReason::kUpstreamFailed, true);
      return;
    case Phase::kOpen:
      for (const Flow& f : flows_) {
        if (f.pending && now >= f.deadline) {
          loop_.Log("connection " + std::to_string(info_.id) + ": no data decision in time; resetting it");
          Finish(CloseReason::kDecisionTimeout, true);
          return;
        }
      }
      return;
    case Phase::kDone:
      return;
  }
}

void RelayConnection::ApplyData(Direction direction, const DataDecision& decision, std::string_view chunk) {
  Flow& f = flows_[DirIndex(direction)];
  switch (decision.action) {
    case DataDecision::Action::kPass:
      f.buffer.append(chunk);
      return;
    case DataDecision::Action::kDrop:
      return;
    case DataDecision::Action::kReplace:
      f.buffer.append(decision.bytes);
      return;
    case DataDecision::Action::kReset:
      Finish(CloseReason::kReset, true);
      return;
    case DataDecision::Action::kPending:
      f.pending = true;
      f.held.assign(chunk);
      f.deadline = Clock::now() + loop_.options().decision_timeout;
      SetDeadline(f.deadline);
      return;
  }
}

void RelayConnection::ResolveData(Direction direction, const DataDecision& decision) {
  Flow& f = flows_[DirIndex(direction)];
  if (phase_ != Phase::kOpen || !f.pending || decision.action == DataDecision::Action::kPending) return;
  f.pending = false;
  const std::string held = std::move(f.held);
  f.held.clear();
  ApplyData(direction, decision, held);
  if (phase_ == Phase::kOpen) Pump();
}

void RelayConnection::Send(Direction direction, std::string_view bytes) {
  Flow& f = flows_[DirIndex(direction)];
  if (phase_ != Phase::kOpen || f.sink_shut || SinkFd(direction) < 0) return;
  f.buffer.append(bytes);
  Pump();
}

void RelayConnection::ShutdownWrite(Direction direction) {
  if (phase_ != Phase::kOpen) return;
  flows_[DirIndex(direction)].shutdown_requested = true;
  Pump();
}

void RelayConnection::Pump() {
  bool moved = true;
  while (moved && phase_ == Phase::kOpen) {
    moved = PumpFlow(Direction::kOutbound);
    if (phase_ != Phase::kOpen) return;
    moved = PumpFlow(Direction::kInbound) || moved;
  }
  if (phase_ != Phase::kOpen) return;
  for (const Flow& f : flows_) {
    if (!f.source_eof || !f.sink_shut || f.unsent() != 0 || f.pending) return;
  }
  Finish(CloseReason::kFinished, false);
}

bool RelayConnection::PumpFlow(Direction direction) {
  Flow& f = flows_[DirIndex(direction)];
  const int source = SourceFd(direction);
  const int sink = SinkFd(direction);
  bool& source_readable = readable_[SideIndex(SourceSide(direction))];
  bool& sink_writable = writable_[SideIndex(SinkSide(direction))];
  bool moved = false;

  // Bytes for a sink that is closed for writing, or that an absorbed
  // connection does not have, go nowhere.
  if (f.sink_shut || sink < 0) {
    f.buffer.clear();
    f.offset = 0;
  }
  while (f.unsent() > 0 && sink_writable) {
    const ssize_t n = send(sink, f.buffer.data() + f.offset, f.unsent(), MSG_NOSIGNAL);
    if (n > 0) {
      f.offset += static_cast<std::size_t>(n);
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
  if (f.unsent() == 0) {
    f.buffer.clear();
    f.offset = 0;
  } else if (f.offset >= f.buffer.size() / 2) {
    // Drop what was sent, so the buffer stays near its limit in size.
    f.buffer.erase(0, f.offset);
    f.offset = 0;
  }

  const bool end_wanted = f.shutdown_requested || (forward_shutdown_ && f.source_eof) || (sink < 0 && f.source_eof);
  if (f.unsent() == 0 && end_wanted && !f.sink_shut && !f.pending) {
    if (sink >= 0) shutdown(sink, SHUT_WR);
    f.sink_shut = true;
    moved = true;
  }

  std::string& scratch = loop_.scratch();
  while (!f.pending && !f.source_eof && source_readable && f.unsent() < loop_.options().buffer_limit) {
    const ssize_t n = recv(source, scratch.data(), scratch.size(), 0);
    if (n > 0) {
      moved = true;
      const std::string_view chunk(scratch.data(), static_cast<std::size_t>(n));
      if (f.inspect) {
        ApplyData(direction, AskData(direction, chunk), chunk);
        if (phase_ != Phase::kOpen) return false;
      } else {
        f.buffer.append(chunk);
      }
    } else if (n == 0) {
      f.source_eof = true;
      moved = true;
      if (absorbing_ && forward_shutdown_) flows_[DirIndex(Direction::kInbound)].source_eof = true;
      TellEndOfStream(direction);
      if (phase_ != Phase::kOpen) return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      source_readable = false;
    } else {
      Finish(CloseReason::kPeerReset, true);
      return false;
    }
  }
  return moved;
}

void RelayConnection::Fail(CloseReason reason) { Finish(reason, true); }

void RelayConnection::Finish(CloseReason reason, bool reset) {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  for (int* fd : {&client_fd_, &upstream_fd_}) {
    if (*fd < 0) continue;
    if (reset) {
      ResetAndClose(*fd);
    } else {
      close(*fd);
    }
    *fd = -1;
  }
  if (reset) loop_.shared().resets++;
  if (!handler_knows_) return;
  try {
    loop_.handler().OnClosed(info_, reason);
  } catch (...) {
    loop_.Log("connection " + std::to_string(info_.id) + ": the handler threw at its close");
  }
}

// A handler that throws must not end the relay's thread (and the process);
// its connection is reset instead.
ConnectDecision RelayConnection::AskConnect() {
  try {
    return loop_.handler().OnConnect(info_);
  } catch (...) {
    loop_.Log("connection " + std::to_string(info_.id) + ": the handler threw; resetting it");
    return ConnectDecision::Reset();
  }
}

void RelayConnection::TellEndOfStream(Direction direction) {
  try {
    loop_.handler().OnEndOfStream(info_, direction);
  } catch (...) {
    loop_.Log("connection " + std::to_string(info_.id) + ": the handler threw; resetting it");
    Finish(CloseReason::kReset, true);
  }
}

DataDecision RelayConnection::AskData(Direction direction, std::string_view chunk) {
  try {
    return loop_.handler().OnData(info_, direction, chunk);
  } catch (...) {
    loop_.Log("connection " + std::to_string(info_.id) + ": the handler threw; resetting it");
    return DataDecision::Reset();
  }
}

void RelayConnection::SetDeadline(Clock::time_point when) { loop_.ScheduleDeadline(info_.id, when); }

bool RelayConnection::TargetsRelay(const Endpoint& target) const {
  for (const Endpoint& own : loop_.shared().listen_endpoints) {
    if (target.port == own.port && (target.IsLoopback() || target.IsUnspecifiedAddress())) return true;
  }
  return false;
}

}  // namespace platform::netfilter
