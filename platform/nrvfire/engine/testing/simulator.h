// A source without sockets: connections and chunks that a test or the
// simulator tool makes up are carried through an engine (flow_source.h), and
// each connection's port records what the engine did with it. The remote end
// always accepts. Needs no privileges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
};

struct SimConnect {
  NrvFire::FW_DIRECTION direction = NrvFire::FW_DIRECTION_OUTBOUND;
  std::uint32_t processId = 0;
  std::optional<std::uint32_t> userId;
  NrvFire::FW_ADDRESS remoteAddress;
  std::uint16_t remotePort = 80;
  // 0: a port of the simulator's choosing.
  std::uint16_t localPort = 0;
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
  // A chunk from the program.
  void Send(std::size_t handle, std::string_view bytes);
  // A chunk from the remote end.
  void Receive(std::size_t handle, std::string_view bytes);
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

  IFlowEvents& flows_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::shared_ptr<std::function<void(FlowId, const SimEvent&)>> observer_;
  std::uint16_t nextLocalPort_ = 40000;
};

}  // namespace platform::nrvfire
