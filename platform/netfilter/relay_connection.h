// One relayed connection: the program's socket, the upstream socket and the
// bytes between them, driven by a RelayLoop from its thread only.
//
// Phases: deciding (the handler's connect answer is awaited; the program's
// data waits in the kernel), connecting (the upstream connect runs), open
// (bytes are pumped), done (both sockets closed, OnClosed called). An
// absorbed connection is open without an upstream socket: its outbound bytes
// end at the handler, and its inbound direction carries only what the
// handler sends.
//
// Each direction has one bounded buffer of bytes waiting for its sink. While
// the buffer holds buffer_limit bytes or more, or a chunk of the direction
// waits for a pending decision, the direction's source is not read, so TCP's
// own flow control pushes back on the sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/netfilter/relay_handler.h"

namespace platform::netfilter {

class RelayLoop;

class RelayConnection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Side { kClient = 0, kUpstream = 1 };

  // Takes `client_fd`, an accepted, non-blocking socket.
  RelayConnection(RelayLoop& loop, std::uint64_t id, int client_fd);
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Finds out where the program was going and who it is, and asks the
  // handler.
  void Begin();
  void HandleEvent(Side side, std::uint32_t events);
  // Resets the connection if one of its deadlines has passed by `now`.
  void HandleDeadline(Clock::time_point now);
  void ResolveConnect(const ConnectDecision& decision);
  void ResolveData(Direction direction, const DataDecision& decision);
  // Queues `bytes` for the sink of `direction` after everything before.
  void Send(Direction direction, std::string_view bytes);
  // Passes the end of stream on in `direction` once the queue is written.
  void ShutdownWrite(Direction direction);
  // Resets both sides with `reason`.
  void Fail(CloseReason reason);

  bool done() const { return phase_ == Phase::kDone; }
  std::uint64_t id() const { return info_.id; }

 private:
  enum class Phase { kDeciding, kConnecting, kOpen, kDone };

  struct Flow {
    bool inspect = false;
    std::string buffer;  // bytes for the sink; [offset, size) unsent
    std::size_t offset = 0;
    bool source_eof = false;
    bool sink_shut = false;
    bool shutdown_requested = false;  // by the handler
    bool pending = false;  // `held` awaits ResolveData
    std::string held;
    Clock::time_point deadline{};
    std::size_t unsent() const { return buffer.size() - offset; }
  };

  ConnectDecision AskConnect();
  DataDecision AskData(Direction direction, std::string_view chunk);
  void TellEndOfStream(Direction direction);
  void ApplyConnect(const ConnectDecision& decision);
  void StartUpstream(const Endpoint& target);
  void UpstreamConnected();
  void ApplyData(Direction direction, const DataDecision& decision, std::string_view chunk);
  void Pump();
  // One pass of writing and reading for a direction; true when anything
  // moved.
  bool PumpFlow(Direction direction);
  void Finish(CloseReason reason, bool reset);
  void SetDeadline(Clock::time_point when);
  bool TargetsRelay(const Endpoint& target) const;
  int SourceFd(Direction d) const { return d == Direction::kOutbound ? client_fd_ : upstream_fd_; }
  int SinkFd(Direction d) const { return d == Direction::kOutbound ? upstream_fd_ : client_fd_; }

  RelayLoop& loop_;
  ConnectionInfo info_;
  Phase phase_ = Phase::kDeciding;
  int client_fd_;
  int upstream_fd_ = -1;
  bool handler_knows_ = false;  // OnConnect was called
  bool forward_shutdown_ = true;
  bool absorbing_ = false;     // no upstream socket
  bool readable_[2] = {false, false};  // by Side
  bool writable_[2] = {false, false};
  Flow flows_[2];  // by Direction
  Clock::time_point decide_deadline_{};
  Clock::time_point connect_deadline_{};
};

}  // namespace platform::netfilter
