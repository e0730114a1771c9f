// A source without sockets: connections and chunks that a test or the
// simulator tool makes up are carried through an engine (flow_source.h), and
// each connection's port records what the engine did with it. The remote end
// always accepts. Needs no privileges.
//
// Like an event-driven source, the simulator has one thread of its own (its
// loop) that makes every call of every connection, runs what the engine
// posts to a connection and fires the connections' timers; a connect
// decision that may wait (IFlowPort::RunWaiting) runs on the thread that
// called Connect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/nrvfire/engine/flow_source.h"

namespace platform::nrvfire {

struct SimEvent {
  enum class Kind { kDeliver, kShutdown, kReset };
  Kind kind = Kind::kDeliver;
  NrvFire::FW_DIRECTION direction = NrvFire::FW_DIRECTION_OUTBOUND;
  std::string bytes;
};

// What became of one connection so far.
struct SimRecord {
  FlowId flow = 0;
  FlowVerdict decision;  // what the engine answered at the connect
  // Bytes that reached the program (inbound) and the remote end (outbound).
  std::string toProgram;
  std::string toRemote;
  bool reset = false;
  bool programShut = false;  // the program's side got an orderly end
  bool remoteShut = false;
  bool closed = false;
  std::vector<SimEvent> events;
  // The directions of the chunks the engine reported as ending a message
  // (IFlowPort::MessageEnds), in order.
  std::vector<NrvFire::FW_DIRECTION> messageEnds;
};

struct SimConnect {
  NrvFire::FW_DIRECTION direction = NrvFire::FW_DIRECTION_OUTBOUND;
  std::uint32_t processId = 0;
  std::optional<std::uint32_t> userId;
  // The process's facts as a source that read them with the owner hands
  // them over (FlowInfo::process); none: the engine asks its directory.
  std::optional<ProcessFacts> process;
  NrvFire::FW_ADDRESS remoteAddress;
  std::uint16_t remotePort = 80;
  // 0: a port of the simulator's choosing.
  std::uint16_t localPort = 0;
  // Connect returns once the loop's OpenFlow (and a decision that may wait,
  // which runs on the caller's thread) has returned, as an event-driven
  // source goes on: a kPending decision stays the record's until the engine
  // answers through the port. Without it Connect waits for that answer, as
  // a scripted flow does.
  bool onLoop = false;
};

class Simulator {
 public:
  explicit Simulator(IFlowEvents& flows);
  // Closes the connections still open.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens a connection; its handle for the calls below (0, 1, ...).
  std::size_t Connect(const SimConnect& plan);
  // A chunk from the program. Returns once its direction is no longer held
  // for a pending decision (or the connection was reset or closed).
  void Send(std::size_t handle, std::string_view bytes);
  // A chunk from the remote end, the same way.
  void Receive(std::size_t handle, std::string_view bytes);
  // A chunk in `direction` that returns as soon as the engine's data call
  // has returned: what became of it then.
  ChunkFate Feed(std::size_t handle, NrvFire::FW_DIRECTION direction, std::string_view bytes);
  // Waits until `direction` of the connection is not held (released,
  // reset or closed); false when `limit` ends first.
  bool WaitReleased(std::size_t handle, NrvFire::FW_DIRECTION direction, std::chrono::milliseconds limit);
  // The connection's timer as the engine armed it last (time_point::max():
  // none).
  std::chrono::steady_clock::time_point Timer(std::size_t handle) const;
  // How many tasks the engine has posted to the connections (each one a
  // hop to the loop).
  std::size_t Posts() const;
  // Runs `task` on the simulator's loop and returns when it has run.
  void RunOnLoop(const std::function<void()>& task);
  // The side that sends in `direction` closes its writing half.
  void EndOfStream(std::size_t handle, NrvFire::FW_DIRECTION direction);
  void Close(std::size_t handle);

  SimRecord Record(std::size_t handle) const;
  std::size_t size() const;
  // Called with every port event as it happens (from the engine's thread);
  // set before the first Connect.
  void SetObserver(std::function<void(FlowId, const SimEvent&)> observer);

 private:
  class Port;
  Port* Find(std::size_t handle) const;
  void Enqueue(std::function<void()> task);
  void Loop();

  IFlowEvents& m_flows;
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Port>> m_ports;
  // The loop's queue and its timers (guarded by m_mutex).
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  bool m_stopping = false;
  std::size_t m_posts = 0;
  std::thread m_loop;
  std::shared_ptr<std::function<void(FlowId, const SimEvent&)>> m_observer;
  std::uint16_t m_nextLocalPort = 40000;
};

}  // namespace platform::nrvfire
