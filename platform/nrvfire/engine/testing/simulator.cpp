#include "platform/nrvfire/engine/testing/simulator.h"

#include "platform/base/blocking_check.h"
#include "platform/nrvfire/engine/flow.h"

#include <future>

namespace platform::nrvfire {

using namespace NrvFire;
using Clock = std::chrono::steady_clock;

class Simulator::Port final : public IFlowPort {
 public:
  Port(Simulator& sim, std::shared_ptr<std::function<void(FlowId, const SimEvent&)>> observer)
      : sim_(sim), observer_(std::move(observer)) {}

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
    changed_.notify_all();
  }

  void Release(FW_DIRECTION direction) override {
    std::lock_guard lock(mutex_);
    held_[DirectionIndex(direction)] = false;
    changed_.notify_all();
  }

  void Post(std::function<void()> task) override {
    {
      std::lock_guard lock(sim_.mutex_);
      ++sim_.posts_;
    }
    sim_.Enqueue([this, task = std::move(task)] {
      // A connection that is let go of runs nothing more.
      if (!closed()) task();
    });
  }

  // The scripted connections feed every byte through OnData; the engine
  // passes what a plug-in let through.
  bool PassNext(FW_DIRECTION, std::uint64_t) override { return false; }

  void MessageEnds(FW_DIRECTION direction) override {
    std::lock_guard lock(mutex_);
    record_.messageEnds.push_back(direction);
  }

  void SetTimer(Clock::time_point when) override {
    {
      std::lock_guard lock(mutex_);
      timer_ = when;
    }
    // The loop looks at the timers again before it sleeps.
    sim_.Enqueue([] {});
  }

  void AnswerConnect(const FlowVerdict& verdict) override { Opened(flow(), verdict); }

  void Opened(FlowId flow, const FlowVerdict& decision) {
    std::lock_guard lock(mutex_);
    record_.flow = flow;
    record_.decision = decision;
    changed_.notify_all();
    // A reset decision is the source's to carry out.
    if (decision.kind == FlowVerdict::Kind::kReset) {
      record_.reset = true;
      Note(SimEvent{SimEvent::Kind::kReset, FW_DIRECTION_INBOUND, {}});
    }
  }

  void Closed() {
    std::lock_guard lock(mutex_);
    record_.closed = true;
    timer_ = Clock::time_point::max();
    changed_.notify_all();
  }

  void Held(FW_DIRECTION direction) {
    std::lock_guard lock(mutex_);
    held_[DirectionIndex(direction)] = true;
  }

  bool WaitReleased(FW_DIRECTION direction, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return !held_[DirectionIndex(direction)] || record_.reset || record_.closed; });
  }

  // The timer when it is due by `now` (and then disarmed), else none.
  bool TakeDueTimer(Clock::time_point now, Clock::time_point* next) {
    std::lock_guard lock(mutex_);
    if (timer_ <= now) {
      timer_ = Clock::time_point::max();
      return true;
    }
    if (timer_ < *next) *next = timer_;
    return false;
  }

  Clock::time_point timer() const {
    std::lock_guard lock(mutex_);
    return timer_;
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

  Simulator& sim_;
  std::shared_ptr<std::function<void(FlowId, const SimEvent&)>> observer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SimRecord record_;
  bool held_[2] = {false, false};
  Clock::time_point timer_ = Clock::time_point::max();
};

Simulator::Simulator(IFlowEvents& flows)
    : flows_(flows), observer_(std::make_shared<std::function<void(FlowId, const SimEvent&)>>()) {
  loop_ = std::thread([this] { Loop(); });
}

Simulator::~Simulator() {
  for (std::size_t i = 0; i < size(); ++i) Close(i);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  loop_.join();
}

void Simulator::Enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void Simulator::Loop() {
  // An event-driven source's loop owns sockets.
  const LoopThreadScope loopThread;
  std::unique_lock lock(mutex_);
  while (true) {
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    if (stopping_) return;
    // Due timers, on this thread like every other call of a flow.
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<Port*> due;
    for (const auto& port : ports_) {
      if (port->TakeDueTimer(now, &next)) due.push_back(port.get());
    }
    if (!due.empty()) {
      lock.unlock();
      for (Port* port : due) {
        if (!port->closed()) flows_.OnTimer(port->flow());
      }
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    } else {
      wake_.wait_until(lock, next, [this] { return stopping_ || !tasks_.empty(); });
    }
  }
}

void Simulator::RunOnLoop(const std::function<void()>& task) {
  std::promise<void> done;
  Enqueue([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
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
  info.process = plan.process;
  Port* port = nullptr;
  std::size_t handle = 0;
  {
    std::lock_guard lock(mutex_);
    info.localPort = plan.localPort != 0 ? plan.localPort : nextLocalPort_++;
    ports_.push_back(std::make_unique<Port>(*this, observer_));
    port = ports_.back().get();
    handle = ports_.size() - 1;
  }
  if (plan.onLoop) {
    FlowId flow = 0;
    // On the loop, so that an answer the engine posts finds the flow opened.
    RunOnLoop([&] {
      FlowVerdict decision;
      flow = flows_.OpenFlowWithoutWaiting(info, port, &decision);
      if (flow != 0) port->Opened(flow, decision);
    });
    if (flow != 0) return handle;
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

ChunkFate Simulator::Feed(std::size_t handle, FW_DIRECTION direction, std::string_view bytes) {
  Port* port = Find(handle);
  ChunkFate fate = ChunkFate::kDone;
  if (port == nullptr) return fate;
  RunOnLoop([&] {
    if (port->closed()) return;
    fate = flows_.OnData(port->flow(), direction, std::string(bytes));
    if (fate == ChunkFate::kHeld) port->Held(direction);
  });
  return fate;
}

bool Simulator::WaitReleased(std::size_t handle, FW_DIRECTION direction, std::chrono::milliseconds limit) {
  Port* port = Find(handle);
  return port == nullptr || port->WaitReleased(direction, limit);
}

Clock::time_point Simulator::Timer(std::size_t handle) const {
  Port* port = Find(handle);
  return port != nullptr ? port->timer() : Clock::time_point::max();
}

// The engine bounds every pending decision; this only keeps a broken one
// from hanging a test for good.
constexpr std::chrono::minutes kHeldLimit{5};

void Simulator::Send(std::size_t handle, std::string_view bytes) {
  if (Feed(handle, FW_DIRECTION_OUTBOUND, bytes) == ChunkFate::kHeld) {
    WaitReleased(handle, FW_DIRECTION_OUTBOUND, kHeldLimit);
  }
}

void Simulator::Receive(std::size_t handle, std::string_view bytes) {
  if (Feed(handle, FW_DIRECTION_INBOUND, bytes) == ChunkFate::kHeld) {
    WaitReleased(handle, FW_DIRECTION_INBOUND, kHeldLimit);
  }
}

void Simulator::EndOfStream(std::size_t handle, FW_DIRECTION direction) {
  Port* port = Find(handle);
  if (port == nullptr) return;
  RunOnLoop([&] {
    if (!port->closed()) flows_.OnEndOfStream(port->flow(), direction);
  });
}

void Simulator::Close(std::size_t handle) {
  Port* port = Find(handle);
  if (port == nullptr) return;
  RunOnLoop([&] {
    if (port->closed()) return;
    flows_.CloseFlow(port->flow());
    port->Closed();
  });
}

SimRecord Simulator::Record(std::size_t handle) const {
  Port* port = Find(handle);
  return port != nullptr ? port->Snapshot() : SimRecord{};
}

std::size_t Simulator::Posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::size_t Simulator::size() const {
  std::lock_guard lock(mutex_);
  return ports_.size();
}

}  // namespace platform::nrvfire
