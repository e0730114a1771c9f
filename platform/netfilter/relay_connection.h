// One relayed connection: the program's socket, the upstream socket and the
// bytes between them, driven by a RelayLoop from its thread only.
//
// Phases: identifying (the owning process is looked up off the loop; the
// program's data waits in the kernel), deciding (the handler's connect
// answer is awaited), connecting (the upstream connect runs), open (bytes
// are pumped), done (both sockets closed, OnClosed called when the handler
// knew the connection). An absorbed connection is open without an upstream
// socket: its outbound bytes end at the handler, and its inbound direction
// carries only what the handler sends.
//
// The upstream socket is the program's user's in the system's eyes (the uid
// that made it; nobody's when the owner is unknown), never the relay's
// root: a local server that asks who is calling learns the real caller.
//
// Each direction is a lane: the buffers waiting for its sink, in order, and
// at most one chunk held for a pending decision. Buffers move from the read
// to the write (and the handler's own bytes move in) without being copied.
// A direction that is not inspected, and the bytes of an inspected one that
// its handler lets pass unasked (an answer's body), move in the kernel
// (splice through a pipe of the lane's own) once a read shows a bulk
// transfer, through a pipe made large for it. While a lane holds
// buffer_limit bytes or more in buffers (or its pipe is full), or its chunk
// waits for a pending decision, its source is not read, so TCP's own flow
// control pushes back on the sender.
//
// Both sockets abort (reset) when closed, unless the connection ends in
// order: a relay that dies mid-transfer leaves both peers a reset, never a
// clean end of a cut stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/stage_times.h"
#include "platform/base/stage_trace.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/read_buffer_pool.h"
#include "platform/netfilter/relay_handler.h"
#include "platform/netfilter/socket_owner.h"

namespace platform::netfilter {

class RelayLoop;

// Sends a connected TCP socket's reset now and leaves it closed (a
// disconnect: connect to AF_UNSPEC), where closing it would wait for every
// copy of its descriptor, such as a forked child's before its exec, to go.
void ResetNow(int fd);

class RelayConnection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Side { kClient = 0, kUpstream = 1 };

  // Takes `client_fd`, an accepted, non-blocking socket that aborts when
  // closed (SO_LINGER {1, 0}) and sends at once (TCP_NODELAY), both taken
  // over from the listener at its accept. `peer` is the address accept
  // returned and `relay_local` the listener's own, so that neither is asked
  // of the socket again.
  RelayConnection(RelayLoop& loop, std::uint64_t id, int client_fd, const Endpoint& peer, const Endpoint& relay_local);
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Where the program was going (the original destination); none, with the
  // connection reset, when it was not redirected or aims at the relay
  // itself. First.
  std::optional<Endpoint> FindDestination();
  // Then, with the uid and inode of the program's socket (sock_diag, asked
  // by the loop for its batch of new connections; none: the lookup's thread
  // finds them), its process: at once when the owner lookup can tell it on
  // the loop, else through the lookup's thread (OwnerFound comes later).
  void Begin(std::optional<SocketOwner> known);
  // The owner lookup's answer: admits the connection within its user's
  // share and asks the handler.
  void OwnerFound(std::optional<SocketOwner> owner);
  void HandleEvent(Side side, std::uint32_t events);
  // Resets the connection if one of its deadlines has passed by `now`, and
  // arms the next one it needs.
  void HandleDeadline(Clock::time_point now);
  void ResolveConnect(const RelayConnectVerdict& verdict);
  // `now`: a clock reading made for the stage times already, if any.
  void ResolveData(Direction direction, ChunkVerdict verdict, Clock::time_point now = {});
  // Queues `bytes` for the sink of `direction` after everything before.
  void Send(Direction direction, std::string bytes);
  // Passes the end of stream on in `direction` once the queue is written.
  void ShutdownWrite(Direction direction);
  // The next `count` bytes of an inspected direction go on unasked; false
  // when the direction is not inspected or the connection not open.
  bool PassNext(Direction direction, std::uint64_t count);
  // Resets both sides with `reason`.
  void Fail(CloseReason reason);
  // Resets the connection (kReset): at once, or when the handler callback
  // in progress returns.
  void RequestReset();
  // Runs `task` as a handler callback of the connection.
  void RunCall(const std::function<void()>& task);
  // Arms the handler's timer (Clock::time_point::max(): none).
  void SetHandlerTimer(Clock::time_point when);

  bool done() const { return m_phase == Phase::kDone; }
  // A handler callback of the connection is running: the relay's calls
  // made meanwhile only queue their effect.
  bool in_callback() const { return m_inCallback != 0; }
  std::uint64_t id() const { return m_info.id; }
  // The program's user; kUnknownUid until the uid is known.
  std::uint32_t uid() const { return m_info.uid; }

 private:
  enum class Phase { kIdentifying, kDeciding, kConnecting, kOpen, kDone };

  // Bytes for a sink: [0, length) of a read buffer (which goes back to the
  // loop's pool once written or dropped) or of `bytes` (the handler's).
  struct Segment {
    std::string bytes;
    std::size_t length = 0;
    ReadBuffer read;
    char* data() { return read ? read.data() : bytes.data(); }
  };

  // A first-in first-out queue of segments that holds no memory until its
  // first segment (a deque allocates a block at once, for every lane of
  // every idle connection).
  class SegmentQueue {
   public:
    void push_back(Segment segment) { m_items.push_back(std::move(segment)); }
    Segment& front() { return m_items[m_head]; }
    void pop_front() {
      m_items[m_head] = Segment{};
      if (++m_head == m_items.size()) clear();
    }
    void clear() {
      m_items.clear();
      m_head = 0;
    }
    bool empty() const { return m_head == m_items.size(); }
    std::vector<Segment>::iterator begin() { return m_items.begin() + static_cast<std::ptrdiff_t>(m_head); }
    std::vector<Segment>::iterator end() { return m_items.end(); }

   private:
    std::vector<Segment> m_items;
    std::size_t m_head = 0;
  };

  // One direction's buffers.
  struct Lane {
    bool inspect = false;
    // Bytes of an inspected direction still to go on unasked, moved like
    // those of a direction that is not inspected.
    std::uint64_t pass = 0;
    SegmentQueue queue;  // for the sink, in order
    std::size_t head_offset = 0;  // bytes of queue.front() written
    std::size_t queued = 0;       // bytes of queue not yet written
    // The kernel path of a direction that is not inspected: bytes spliced
    // from the source into the pipe, and from there to the sink. They were
    // read before anything in `queue`.
    platform::UniqueFd pipe_read;
    platform::UniqueFd pipe_write;
    std::size_t in_pipe = 0;
    std::size_t pipe_capacity = 0;
    bool source_eof = false;
    bool sink_shut = false;
    bool shutdown_requested = false;  // by the handler
    bool pending = false;             // `held` awaits ResolveData
    Segment held;
    Clock::time_point heldAt{};  // when `held` began to wait (stage times only)
    Clock::time_point deadline{};
    std::size_t unsent() const { return queued + in_pipe; }
  };

  class CallbackScope;

  RelayConnectVerdict AskConnect();
  ChunkVerdict AskData(Direction direction, std::string_view chunk);
  void TellEndOfStream(Direction direction);
  // The source of `direction` has ended (read to its end); false when the
  // connection is not open any more.
  bool SourceEnded(Direction direction);
  void TellTimer();
  // After a callback that did not come from within the pump: carries out
  // the reset it asked for, or pumps what it queued.
  void AfterCallback();
  void ApplyConnect(const RelayConnectVerdict& verdict);
  void StartUpstream(const Endpoint& target);
  void UpstreamConnected();
  void ApplyData(Direction direction, ChunkVerdict verdict, Segment chunk);
  void Push(Lane& lane, Segment segment);
  void Discard(Lane& lane);
  void OpenPipe(Lane& lane);
  void Pump();
  // One pass of writing and reading for a direction; true when anything
  // moved.
  bool PumpLane(Direction direction);
  // Whether shutting the sink of `direction` ends the connection (the other
  // direction is done, this one's source ended): the orderly close that
  // follows at once sends the end itself, so no shutdown() is made. Both
  // sockets were read to their ends, so the close does not turn into a
  // reset. (A close sends the end only when no other process holds a copy
  // of the socket, as a forked child does until its exec.)
  bool EndsWithThisLane(Direction direction) const;
  // Counts the connection against its user's share; refuses it (false) when
  // the user holds the share already: a reset, at once or after the loop's
  // hold (RelayLoop::HoldRefused).
  bool AdmitUser();
  // Writes what `lane` holds to `sink` while it takes it; `end_follows`:
  // the sink's end is sent as soon as the lane is written.
  bool WriteLane(Lane& lane, int sink, bool& sink_writable, bool end_follows);
  // Before a write of `bytes` to the upstream socket: it sends at once
  // (TCP_NODELAY) from the first write that Nagle's algorithm could hold
  // back. A first write of one small segment it never holds (nothing is in
  // flight), and a connection whose request is that one write (mostly one
  // that ends after its answer) saves the call.
  void BeforeUpstreamWrite(std::size_t bytes);
  void Finish(CloseReason reason, bool reset);
  // After a reset: the connection tracking entries of both sockets go (see
  // the definition); `upstream_local` is the upstream socket's own end, read
  // before it closed.
  void ForgetTrackedConnections(const std::optional<Endpoint>& upstream_local) const;
  // Tells the owner lookup that the program's descriptor of this connection
  // is (or soon will be) free: its next socket mostly takes that number.
  // `programEnded`: the program's end came (it closed the socket or shut
  // it down), so the number is free now, not only soon. Each once.
  void NoteOwnerLetsGo(bool programEnded);
  // Counts the time since m_phaseAt as `ended` and starts the next phase's.
  void NextPhaseTime(platform::Stage ended);
  // Once the uid is known: its connection's marks are kept when the uid is
  // traced (platform/base/stage_trace.h).
  void TraceWhenWatched();
  // Notes the first passing of `mark` of a traced connection.
  void Mark(platform::StageTrace::Mark mark) {
    if (m_marks && (*m_marks)[static_cast<std::size_t>(mark)] == Clock::time_point{}) {
      (*m_marks)[static_cast<std::size_t>(mark)] = Clock::now();
    }
  }
  // Arms the earliest deadline the connection still needs (or none). Not
  // `exact`: an armed deadline earlier than that is left as it is.
  void Rearm(bool exact = false);
  bool TargetsRelay(const Endpoint& target) const;
  int SourceFd(Direction d) const { return d == Direction::kOutbound ? m_client.Get() : m_upstream.Get(); }
  int SinkFd(Direction d) const { return d == Direction::kOutbound ? m_upstream.Get() : m_client.Get(); }

  RelayLoop& m_loop;
  ConnectionInfo m_info;
  Endpoint m_relayLocal;
  // The program's end as the relay's socket sees it (after any NAT; m_info
  // names the program's own), and where the upstream socket connected.
  Endpoint m_relayPeer;
  Endpoint m_upstreamTarget;
  Phase m_phase = Phase::kIdentifying;
  // Stage times (platform/base/stage_times.h; the epoch when not measured):
  // when the phase in progress began, and when a decided request went
  // upstream whose answer has not come yet.
  Clock::time_point m_phaseAt{};
  // When the connection was taken from the listener (its owner lookup
  // trusts what it saw after this).
  Clock::time_point m_acceptedAt{};
  Clock::time_point m_requestSentAt{};
  // The marks of a traced user's connection; null for every other.
  std::unique_ptr<platform::StageTrace::Marks> m_marks;
  platform::UniqueFd m_client;
  platform::UniqueFd m_upstream;
  // Their registrations on the loop (RelayLoop::Watch); 0: none.
  std::uint64_t m_clientIo = 0;
  std::uint64_t m_upstreamIo = 0;
  bool m_handlerKnows = false;  // OnConnect was called
  bool m_admitted = false;      // counted in its user's share
  int m_ownerFd = -1;           // the owner's descriptor of the program's socket
  std::uint64_t m_ownerInode = 0;
  // What the owner lookup was told of the descriptor: nothing, that it
  // will be free soon, that it is free.
  enum class OwnerNote { kNone, kSoon, kFree };
  OwnerNote m_ownerNoted = OwnerNote::kNone;
  bool m_forwardShutdown = true;
  bool m_absorbing = false;     // no upstream socket
  bool m_upstreamWritten = false;     // a write to the upstream socket was made
  bool m_upstreamSendsAtOnce = false;  // TCP_NODELAY is set on it
  bool m_readable[2] = {false, false};  // by Side
  // A side whose socket reported its end, an error or urgent data is read
  // until it runs dry; otherwise a read shorter than asked says it is
  // drained for now (see PumpLane).
  bool m_readToEnd[2] = {false, false};
  // A side whose end (FIN) has come, with no urgent data or error reported:
  // everything before the end is queued, so a read shorter than asked took
  // it all and the end is next; no read need say so.
  bool m_endQueued[2] = {false, false};
  bool m_oddEnd[2] = {false, false};  // urgent data or an error was reported
  bool m_writable[2] = {false, false};
  Lane m_lanes[2];  // by IndexOf(Direction)
  Clock::time_point m_decideDeadline{};
  Clock::time_point m_connectDeadline{};
  Clock::time_point m_handlerTimer = Clock::time_point::max();
  Clock::time_point m_armed = Clock::time_point::max();
  int m_inCallback = 0;
  bool m_resetAfterCallback = false;
};

}  // namespace platform::netfilter
