// The transparent TCP relay: listens on loopback for the connections that the
// redirect rules send to it, finds each one's original destination and
// owner, asks a RelayHandler what to do and carries the bytes both ways
// through the handler's chunk callbacks.
//
// The relay owns every socket; the handler only answers (see
// relay_handler.h). Its upstream sockets carry the options' mark, which the
// redirect rules let pass, so the relay never catches its own traffic.
//
//   TcpRelay relay(&handler, options);
//   relay.Start(&error);             // then install the rules for port()
//   ...
//   relay.Stop();                    // after removing the rules
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netfilter/relay_handler.h"
#include "platform/netfilter/relay_options.h"

namespace platform::netfilter {

class OwnerLookup;
class RelayLoop;
struct RelayShared;
struct RelayTask;

struct RelayStats {
  std::uint64_t accepted = 0;  // connections accepted since the start
  std::uint64_t active = 0;    // connections open now
  std::uint64_t resets = 0;    // connections ended by a reset of the relay's
  std::uint64_t wakeups = 0;   // times the loops woke, summed over them
  std::uint64_t deadlines = 0;  // deadlines armed now, at most one per connection
  std::uint64_t quick_acks = 0;  // sockets told to acknowledge at once after a read
  std::uint64_t spare_buffers = 0;       // read buffers the loops keep for reuse now
  std::uint64_t spare_buffers_peak = 0;  // the most one loop kept at once
  // Owners taken from the kernel's connect notes (RelayOptions::connect_records).
  std::uint64_t owners_noted = 0;
};

class TcpRelay {
 public:
  // `handler` must outlive the relay's run.
  TcpRelay(RelayHandler* handler, RelayOptions options);
  // Stops.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Replaces the options of a stopped relay; false while it runs.
  bool Configure(RelayOptions options);

  // Binds 127.0.0.1:<port> (and [::1] with the same port when asked and
  // possible) and starts the loop threads and the owner lookup thread. False
  // with `error` when the port cannot be bound or the relay is already
  // running.
  bool Start(std::string* error = nullptr);
  // Resets every open connection (OnClosed with kRelayStopped), closes the
  // listeners and ends the threads. Not from a handler callback.
  void Stop();

  bool running() const;
  // The port listened on; 0 before Start.
  std::uint16_t port() const;
  // True when [::1] is listened on too.
  bool listening_ipv6() const;

  // The calls below take no relay-wide lock. Made on the connection's own
  // loop (as from a handler callback) they act on the connection directly;
  // from another thread each becomes a task for that loop, and the tasks
  // posted before the loop next wakes share one wake-up.

  // The answer to an OnConnect or OnData that returned kPending. From any
  // thread; ignored when the connection has ended or is not waiting for such
  // an answer, and when `verdict` is itself kPending.
  void ResolveConnect(std::uint64_t id, const RelayConnectVerdict& verdict);
  void ResolveData(std::uint64_t id, Direction direction, ChunkVerdict verdict);
  // Resets the connection `id` (OnClosed with kReset). From any thread;
  // ignored for an ended connection.
  void Reset(std::uint64_t id);
  // Writes `bytes` towards the server (kOutbound) or the program (kInbound)
  // after everything queued before, including chunks answered before this
  // call. From any thread; dropped when that side is closed for writing or,
  // absorbed, has no server. Not flow-controlled: the caller bounds it.
  void Send(std::uint64_t id, Direction direction, std::string bytes);
  // Closes the writing half towards the server (kOutbound) or the program
  // (kInbound) once everything queued is written; for connections whose
  // verdict turned forward_shutdown off. From any thread.
  void ShutdownWrite(std::uint64_t id, Direction direction);
  // Runs `task` on the connection's loop as a handler callback of the
  // connection (so the relay's calls made in it take effect when it
  // returns), after what is running there now. From any thread; dropped
  // unrun when the connection has ended.
  void Call(std::uint64_t id, std::function<void()> task);
  // Arms the connection's one handler timer: OnTimer comes at `when` (or
  // soon after) on the connection's loop. time_point::max() disarms. From
  // any thread; ignored for an ended connection.
  void SetTimer(std::uint64_t id, std::chrono::steady_clock::time_point when);
  // Lets the next `count` bytes of an inspected `direction` go on without
  // OnData, after everything queued before; OnData comes again with what
  // follows them. Replaces an earlier count. Only on the connection's own
  // loop (from a handler callback); false elsewhere, for an ended
  // connection and for a direction that is not inspected.
  bool PassNext(std::uint64_t id, Direction direction, std::uint64_t count);

  RelayStats stats() const;

 private:
  class LiveCall;

  // The loop of connection `id` when the calling thread is that loop of
  // this running relay: it is alive for the call without counting it.
  RelayLoop* OwnLoopFor(std::uint64_t id) const;
  // Queues `task` on its connection's loop: directly when that is the
  // calling thread's own loop, else as a counted call (PostCounted).
  void PostTask(RelayTask task) const;
  // Queues `task` on its connection's loop while Stop waits for the call;
  // dropped when the relay is stopped.
  void PostCounted(RelayTask task) const;

  RelayHandler* m_handler;
  RelayOptions m_options;
  std::mutex m_lifecycleMutex;  // Start and Stop, for their whole run
  mutable std::mutex m_mutex;   // the fields below
  std::unique_ptr<RelayShared> m_shared;
  std::unique_ptr<OwnerLookup> m_ownerLookup;
  std::vector<std::unique_ptr<RelayLoop>> m_loops;
  std::uint16_t m_port = 0;
  bool m_ipv6 = false;
  bool m_running = false;
  // The running relay's loops for the calls above, null when stopped; Stop
  // clears it and waits until no call is inside before the loops go.
  // Each on a line of its own: every loop reads m_live at each call it
  // makes, and calls from other threads count themselves in m_callers.
  alignas(64) std::atomic<RelayShared*> m_live{nullptr};
  alignas(64) mutable std::atomic<int> m_callers{0};
};

}  // namespace platform::netfilter
