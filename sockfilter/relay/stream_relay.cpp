#include "sockfilter/relay/stream_relay.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace sockfilter {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

bool WouldWait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Closes `fd` so that its peer reads a reset, not an end.
void CloseAbortively(platform::UniqueFd& fd) {
  if (!fd) return;
  const linger now{1, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  fd.Reset();
}

}  // namespace

StreamRelay::StreamRelay(Parts parts) : m_parts(std::move(parts)), m_stream(m_parts.peer) {}

void StreamRelay::Reset() {
  CloseAbortively(m_parts.program);
  CloseAbortively(m_parts.server);
  m_done = true;
}

void StreamRelay::ApplyShutdown(Shutdown how) {
  if (how == Shutdown::None || !m_parts.server) return;
  shutdown(m_parts.server.Get(), how == Shutdown::Both ? SHUT_RDWR : SHUT_WR);
  m_serverWriteShut = true;
  if (how == Shutdown::Both) m_serverEnded = true;
}

bool StreamRelay::PacketsPass(std::string_view bytes, bool outbound) {
  PacketFilter* packets = m_parts.packets;
  SocketWatch* watch = m_parts.watch;
  if (packets == nullptr || watch == nullptr) return true;
  if (packets->Empty() && !watch->stopped.load()) return true;
  const std::string_view part = bytes.substr(0, PacketFilter::kMaxMatchedBytes);
  return outbound ? packets->OnSend(m_parts.programFd, *watch, part)
                  : packets->OnReceive(m_parts.programFd, *watch, part);
}

bool StreamRelay::FinishServerConnect() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(m_parts.server.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    // The program was told its connect was under way: it learns of the
    // failure as a reset.
    Reset();
    return false;
  }
  m_parts.serverConnecting = false;
  return true;
}

bool StreamRelay::SendHeld(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(m_parts.server.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      m_toServerBytes += static_cast<std::uint64_t>(sent);
    } else if (sent < 0 && WouldWait(errno)) {
      pollfd wait{m_parts.server.Get(), POLLOUT, 0};
      if (poll(&wait, 1, kHeldSendWaitMs) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool StreamRelay::PumpToServer() {
  if (m_stream.state() == HttpStream::State::Failed) {
    Reset();
    return false;
  }
  // Stopped: what the program sends after the stopped request never goes.
  if (m_stream.state() == HttpStream::State::Stopped) {
    m_toServer.clear();
    return true;
  }
  const std::string_view segment(m_toServer);
  const std::span<const std::string_view> segments(&segment, 1);
  HttpStream::SendPlan plan = m_stream.PlanSend(segments, *m_parts.decider);
  if (!plan.held.empty() && !SendHeld(plan.held)) {
    m_stream.Abandon();
    Reset();
    return false;
  }
  std::size_t sent = 0;
  if (plan.pass > 0) {
    const ssize_t n = send(m_parts.server.Get(), segment.data(), plan.pass, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && !WouldWait(errno)) {
      Reset();
      return false;
    }
    sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    m_toServerBytes += sent;
  }
  Shutdown how = Shutdown::None;
  const std::size_t taken = m_stream.CommitSend(plan, segments, sent, *m_parts.decider, how);
  ApplyShutdown(how);
  if (plan.stop && (plan.error != 0 || plan.encryptedBlock) && sent >= plan.pass) {
    // The user hears of a blocked encrypted site where the program would
    // have read its first record.
    if (m_stream.TakeBlockNotice()) m_parts.decider->EncryptedSiteBlocked(m_stream.Peer());
    Reset();
    return false;
  }
  m_toServer.erase(0, taken);
  GiveAnswerWhenDue();
  return WriteProgram();
}

bool StreamRelay::ReadProgram() {
  std::array<char, kReadSize> buffer;
  const std::size_t room = std::min(buffer.size(), kMaxPending - std::min(kMaxPending, m_toServer.size()));
  const ssize_t n = recv(m_parts.program.Get(), buffer.data(), room, MSG_DONTWAIT);
  if (n < 0 && WouldWait(errno)) return true;
  if (n < 0) {
    // The program's end was reset: so is the server's.
    Reset();
    return false;
  }
  if (n == 0) {
    m_programEnded = true;
    return true;
  }
  const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
  if (m_stream.state() != HttpStream::State::Open) return true;
  if (!PacketsPass(chunk, true)) {
    Reset();
    return false;
  }
  m_toServer.append(chunk);
  return m_parts.serverConnecting || PumpToServer();
}

bool StreamRelay::ReadServer() {
  std::array<char, kReadSize> buffer;
  const std::size_t room = std::min(buffer.size(), kMaxPending - std::min(kMaxPending, m_toProgram.size()));
  const ssize_t n = recv(m_parts.server.Get(), buffer.data(), room, MSG_DONTWAIT);
  if (n < 0 && WouldWait(errno)) return true;
  if (n <= 0) {
    const bool failed = n < 0;
    if (m_stream.state() == HttpStream::State::Stopped && !m_answerGiven) {
      // The server ended before the answers owed: the filter's answer
      // comes now.
      m_stream.ServerEnded();
    } else if (failed) {
      Reset();
      return false;
    }
    m_serverEnded = true;
  } else {
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (!PacketsPass(chunk, false)) {
      Reset();
      return false;
    }
    Shutdown how = Shutdown::None;
    const std::size_t kept = m_stream.Received(chunk, how);
    m_toProgram.append(chunk.substr(0, kept));
    ApplyShutdown(how);
  }
  GiveAnswerWhenDue();
  return WriteProgram();
}

void StreamRelay::GiveAnswerWhenDue() {
  if (!m_stream.Answering() || m_answerGiven) return;
  // Every answer owed before it has been passed on: the program reads the
  // filter's answer next, and then the connection's end.
  char piece[4096];
  for (std::size_t got; (got = m_stream.ReadAnswer(piece, sizeof piece, false)) > 0;) m_toProgram.append(piece, got);
  m_answerGiven = true;
  m_serverEnded = true;
  m_parts.server.Reset();
}

bool StreamRelay::WriteProgram() {
  while (!m_toProgram.empty()) {
    const ssize_t n = send(m_parts.program.Get(), m_toProgram.data(), m_toProgram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && WouldWait(errno)) return true;
    if (n <= 0) {
      // The program has gone: so does its server's connection.
      Reset();
      return false;
    }
    m_toProgram.erase(0, static_cast<std::size_t>(n));
    m_toProgramBytes += static_cast<std::uint64_t>(n);
  }
  return true;
}

void StreamRelay::Run() {
  while (!m_done) {
    // Each way ends once its sender sent its end and all of it went on.
    if (m_programEnded && m_toServer.empty() && !m_serverWriteShut && !m_parts.serverConnecting && m_parts.server) {
      shutdown(m_parts.server.Get(), SHUT_WR);
      m_serverWriteShut = true;
    }
    if (m_serverEnded && m_toProgram.empty() && !m_programWriteShut) {
      shutdown(m_parts.program.Get(), SHUT_WR);
      m_programWriteShut = true;
    }
    if (m_programWriteShut && m_programEnded && (m_toServer.empty() || !m_parts.server)) break;
    pollfd ends[2] = {{m_parts.program.Get(), 0, 0}, {-1, 0, 0}};
    if (!m_programEnded && m_toServer.size() < kMaxPending) ends[0].events |= POLLIN;
    if (!m_toProgram.empty()) ends[0].events |= POLLOUT;
    if (m_parts.server) {
      if (m_parts.serverConnecting) {
        ends[1].events = POLLOUT;
      } else {
        if (!m_serverEnded && m_toProgram.size() < kMaxPending) ends[1].events |= POLLIN;
        if (!m_toServer.empty() && !m_serverWriteShut) ends[1].events |= POLLOUT;
      }
      // A server end with nothing to wait for is left out: its hang-up
      // would wake the wait for ever.
      if (ends[1].events != 0) ends[1].fd = m_parts.server.Get();
    }
    const int rc = poll(ends, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      Reset();
      break;
    }
    const short fromProgram = ends[0].revents;
    const short fromServer = ends[1].revents;
    if (m_parts.serverConnecting && fromServer != 0) {
      if (!FinishServerConnect()) break;
      if (!m_toServer.empty() && !PumpToServer()) break;
      continue;
    }
    if ((fromServer & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadServer()) break;
    if ((fromProgram & (POLLIN | POLLHUP | POLLERR)) != 0 && !m_programEnded && !ReadProgram()) break;
    if (m_programEnded && (fromProgram & (POLLHUP | POLLERR)) != 0 && m_toProgram.empty()) {
      // The program's end is gone both ways: nobody reads what the server
      // would still send.
      break;
    }
    if ((fromServer & POLLOUT) != 0 && !m_toServer.empty() && !PumpToServer()) break;
    if ((fromProgram & POLLOUT) != 0 && !WriteProgram()) break;
  }
  if (m_parts.packets != nullptr && m_parts.watch != nullptr &&
      m_parts.watch->watchId.load(std::memory_order_relaxed) != SocketWatch::kNoWatch) {
    // A watched session ends at the client.
    m_parts.packets->OnClose(m_parts.programFd, *m_parts.watch);
  }
  m_parts.program.Reset();
  m_parts.server.Reset();
}

}  // namespace sockfilter
