#include "platform/nrvfire/engine/testing/simulator.h"

namespace platform::nrvfire {

using namespace NrvFire;

class Simulator::Port final : public IFlowPort {
 public:
  explicit Port(std::shared_ptr<std::function<void(FlowId, const SimEvent&)>> observer)
      : observer_(std::move(observer)) {}

  void Deliver(FW_DIRECTION direction, std::string bytes) override {
    SimEvent event{SimEvent::Kind::kDeliver, direction, std::move(bytes)};
    std::lock_guard lock(mutex_);
    (direction == FW_DIRECTION_INBOUND ? record_.toProgram : record_.toRemote) += event.bytes;
    Note(std::move(event));
  }

  void ShutdownWrite(FW_DIRECTION direction) override {
    std::lock_guard lock(mutex_);
    (direction == FW_DIRECTION_INBOUND ? record_.programShut : record_.remoteShut) = true;
    Note(SimEvent{SimEvent::Kind::kShutdown, direction, {}});
  }

  void Reset() override {
    std::lock_guard lock(mutex_);
    record_.reset = true;
    Note(SimEvent{SimEvent::Kind::kReset, FW_DIRECTION_INBOUND, {}});
  }

  void Opened(FlowId flow, const FlowVerdict& decision) {
    std::lock_guard lock(mutex_);
    record_.flow = flow;
    record_.decision = decision;
    // A reset decision is the source's to carry out.
    if (decision.kind == FlowVerdict::Kind::kReset) {
      record_.reset = true;
      Note(SimEvent{SimEvent::Kind::kReset, FW_DIRECTION_INBOUND, {}});
    }
  }

  void Closed() {
    std::lock_guard lock(mutex_);
    record_.closed = true;
  }

  SimRecord Snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  FlowId flow() const {
    std::lock_guard lock(mutex_);
    return record_.flow;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return record_.closed;
  }

 private:
  void Note(SimEvent event) {
    if (observer_ && *observer_) (*observer_)(record_.flow, event);
    record_.events.push_back(std::move(event));
  }

  std::shared_ptr<std::function<void(FlowId, const SimEvent&)>> observer_;
  mutable std::mutex mutex_;
  SimRecord record_;
};

Simulator::Simulator(IFlowEvents& flows)
    : flows_(flows), observer_(std::make_shared<std::function<void(FlowId, const SimEvent&)>>()) {}

Simulator::~Simulator() {
  for (std::size_t i = 0; i < size(); ++i) Close(i);
}

void Simulator::SetObserver(std::function<void(FlowId, const SimEvent&)> observer) {
  std::lock_guard lock(mutex_);
  *observer_ = std::move(observer);
}

std::size_t Simulator::Connect(const SimConnect& plan) {
  FlowInfo info;
  info.direction = plan.direction;
  info.localAddress.ipVersion = FW_IP_VERSION_4;
  info.localAddress.bytes[0] = 127;
  info.localAddress.bytes[3] = 1;
  info.remoteAddress = plan.remoteAddress;
  info.remotePort = plan.remotePort;
  info.processId = plan.processId;
  info.userId = plan.userId;
  Port* port = nullptr;
  std::size_t handle = 0;
  {
    std::lock_guard lock(mutex_);
    info.localPort = plan.localPort != 0 ? plan.localPort : nextLocalPort_++;
    ports_.push_back(std::make_unique<Port>(observer_));
    port = ports_.back().get();
    handle = ports_.size() - 1;
  }
  FlowVerdict decision;
  const FlowId flow = flows_.OpenFlow(info, port, &decision);
  port->Opened(flow, decision);
  return handle;
}

Simulator::Port* Simulator::Find(std::size_t handle) const {
  std::lock_guard lock(mutex_);
  return handle < ports_.size() ? ports_[handle].get() : nullptr;
}

void Simulator::Send(std::size_t handle, std::string_view bytes) {
  if (Port* port = Find(handle); port != nullptr && !port->closed()) {
    flows_.OnData(port->flow(), FW_DIRECTION_OUTBOUND, std::string(bytes));
  }
}

void Simulator::Receive(std::size_t handle, std::string_view bytes) {
  if (Port* port = Find(handle); port != nullptr && !port->closed()) {
    flows_.OnData(port->flow(), FW_DIRECTION_INBOUND, std::string(bytes));
  }
}

void Simulator::EndOfStream(std::size_t handle, FW_DIRECTION direction) {
  if (Port* port = Find(handle); port != nullptr && !port->closed()) flows_.OnEndOfStream(port->flow(), direction);
}

void Simulator::Close(std::size_t handle) {
  Port* port = Find(handle);
  if (port == nullptr || port->closed()) return;
  flows_.CloseFlow(port->flow());
  port->Closed();
}

SimRecord Simulator::Record(std::size_t handle) const {
  Port* port = Find(handle);
  return port != nullptr ? port->Snapshot() : SimRecord{};
}

std::size_t Simulator::size() const {
  std::lock_guard lock(mutex_);
  return ports_.size();
}

}  // namespace platform::nrvfire
