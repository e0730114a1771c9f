// What the relay asks about the connections it carries, and the answers it
// takes. The relay owns every socket; a handler only decides.
//
// Threads: the relay calls a handler on its own loop threads. Callbacks of
// one connection come one at a time, in order, from one thread (the loop
// that owns the connection); callbacks of different connections may run at
// the same time. A callback must return promptly: while it runs, no other
// connection of its thread moves. A decision that takes time (asking a
// user, a slow lookup) is answered kPending and given later through
// TcpRelay::ResolveConnect or TcpRelay::ResolveData from any thread; the
// relay resets the connection when no answer comes within its decision
// timeout.
//
// A handler that writes bytes itself (an engine that delivers what goes on
// after deciding a chunk) calls TcpRelay::Send and answers the chunk kDrop,
// or answers kPending and resolves it with kDrop once it has written: the
// relay keeps the order of those calls. Made from within a callback of the
// connection (on its loop), Send and ShutdownWrite take effect when the
// callback returns, and TcpRelay::Reset resets the connection then; none of
// them calls back into the handler from inside the callback. Work that a
// handler wants done on the connection's loop goes through TcpRelay::Call,
// and its timer through TcpRelay::SetTimer. A handler that throws has its
// connection reset.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/thread_reactor.h"
#include "platform/netfilter/endpoint.h"

namespace platform::netfilter {

inline constexpr std::uint32_t kUnknownUid = 0xffffffffu;

// One relayed connection, as the program that opened it sees it.
struct ConnectionInfo {
  // Unique within the relay's life; never 0.
  std::uint64_t id = 0;
  // The program's own endpoint (as the program bound it, also when NAT gave
  // its connection another source port on the way to the relay).
  Endpoint client;
  // Where the program connected (before the redirect to the relay).
  Endpoint destination;
  // The uid that made the program's socket; kUnknownUid when the socket was
  // gone before it could be looked up.
  std::uint32_t uid = kUnknownUid;
  // The process holding the program's socket, 0 when none was found, and its
  // executable (the exe link without " (deleted)"; "" when unknown).
  pid_t pid = 0;
  std::string executable;
  // Whether the process's facts (executable, processUid) were read when it
  // was found: false when no process was found, or it ended before.
  bool processRead = false;
  // The uid the process acts as (its effective uid), when it could be read.
  std::optional<std::uint32_t> processUid;
  // The loop that owns the connection and runs every callback of it: code
  // called there may watch a descriptor of its own on it. Never null for a
  // connection of a running relay.
  platform::ThreadReactor* reactor = nullptr;
  // The handler's own for this connection: set by it in OnConnect (through
  // the const view the callbacks get), handed back with every later
  // callback and never read by the relay. What it points to must outlive
  // the connection's OnClosed. Spares a handler a look-up by id per chunk.
  mutable void* handler_context = nullptr;
};

enum class Direction {
  kOutbound,  // from the program to the server
  kInbound,   // from the server to the program
};

// Where a direction's state sits in a pair of them: outbound first.
constexpr std::size_t IndexOf(Direction direction) { return direction == Direction::kOutbound ? 0 : 1; }

// The answer to a new connection.
struct RelayConnectVerdict {
  enum class Action {
    kAllow,     // connect to the destination
    kRedirect,  // connect to `redirect_to` instead
    kAbsorb,    // connect nowhere: the program's bytes go to OnData (when
                // inspected) and no further; the program receives only what
                // the handler sends with TcpRelay::Send
    kReset,     // reset the program's connection at once
    kPending,   // an answer follows through TcpRelay::ResolveConnect
  };
  Action action = Action::kAllow;
  Endpoint redirect_to;
  // Whether the handler sees each chunk of a direction (OnData); a direction
  // not inspected is pumped without callbacks.
  bool inspect_outbound = true;
  bool inspect_inbound = true;
  // True: an orderly close of one side (its end of stream) is passed on to
  // the other side by the relay once everything before it is written.
  // False: it is only reported (OnEndOfStream), and passed on when the
  // handler calls TcpRelay::ShutdownWrite; until then the connection stays
  // half open.
  bool forward_shutdown = true;

  static RelayConnectVerdict Allow(bool inspect = true) { return {Action::kAllow, {}, inspect, inspect, true}; }
  static RelayConnectVerdict Redirect(const Endpoint& to, bool inspect = true) {
    return {Action::kRedirect, to, inspect, inspect, true};
  }
  static RelayConnectVerdict Absorb() { return {Action::kAbsorb, {}, true, false, true}; }
  static RelayConnectVerdict Reset() { return {Action::kReset, {}, false, false, true}; }
  static RelayConnectVerdict Pending() { return {Action::kPending, {}, false, false, true}; }
};

// The answer to one chunk of an inspected direction.
struct ChunkVerdict {
  enum class Action {
    kPass,     // forward the chunk as it is
    kDrop,     // absorb it: the other side never sees it
    kReplace,  // forward `bytes` instead (any length, empty too)
    kReset,    // reset both sides of the connection
    kPending,  // hold the chunk (and the direction); an answer follows
               // through TcpRelay::ResolveData
  };
  Action action = Action::kPass;
  std::string bytes;
  // The chunk ends a message of its direction (a whole request, or an
  // answer up to its last byte): its sender holds nothing more of that
  // message back and now waits for the other side, whose next segment
  // carries the acknowledgement. The relay then leaves the read's
  // acknowledgement to the kernel instead of forcing it out at once. Also
  // for kPending (a request held for its decision). Unmarked, the relay
  // acknowledges at once, so that a sender's Nagle never waits for a
  // delayed acknowledgement in the middle of a message.
  bool message_end = false;

  static ChunkVerdict Pass() { return {Action::kPass, {}}; }
  static ChunkVerdict Drop() { return {Action::kDrop, {}}; }
  static ChunkVerdict Replace(std::string bytes) { return {Action::kReplace, std::move(bytes)}; }
  static ChunkVerdict Reset() { return {Action::kReset, {}}; }
  static ChunkVerdict Pending() { return {Action::kPending, {}}; }
  ChunkVerdict& EndsMessage(bool ends = true) {
    message_end = ends;
    return *this;
  }
};

enum class CloseReason {
  kFinished,     // both sides closed in order
  kReset,        // a decision reset it, or TcpRelay::Reset
  kPeerReset,    // the program or the server reset it, or a socket failed
  kUpstreamFailed,   // the destination could not be reached in time
  kDecisionTimeout,  // a pending decision was not answered in time
  kRelayStopped,     // the relay stopped
};

class RelayHandler {
 public:
  virtual ~RelayHandler() = default;

  // A program opened a connection. Called once, before any byte flows, when
  // its owner has been looked up (off the loop); the program's data waits
  // (up to the relay's buffer) until the answer. A connection of a user who
  // holds the per-user share of connections is reset without a call.
  virtual RelayConnectVerdict OnConnect(const ConnectionInfo& info) = 0;

  // A chunk of `direction` arrived (at most the relay's chunk size; chunks
  // follow the socket reads, not message bounds). Only for inspected
  // directions. `chunk` is valid during the call only.
  virtual ChunkVerdict OnData(const ConnectionInfo& info, Direction direction, std::string_view chunk) = 0;

  // The side that sends in `direction` closed its writing half; comes after
  // the decision of the direction's last chunk. With forward_shutdown the
  // relay passes the close on by itself.
  virtual void OnEndOfStream(const ConnectionInfo& info, Direction direction) {
    (void)info;
    (void)direction;
  }

  // The connection's timer (TcpRelay::SetTimer) is due.
  virtual void OnTimer(const ConnectionInfo& info) { (void)info; }

  // The connection ended; called once for every connection OnConnect saw,
  // and no callback of it follows.
  virtual void OnClosed(const ConnectionInfo& info, CloseReason reason) = 0;
};

}  // namespace platform::netfilter
