#include "platform/nrvfire/engine/testing/simulator.h"

#include "platform/base/blocking_check.h"
#include "platform/nrvfire/engine/flow.h"

#include <future>
#include <utility>

namespace platform::nrvfire {

using namespace NrvFire;
using Clock = std::chrono::steady_clock;

namespace {

// The engine bounds every pending decision; this only keeps a broken one
// from hanging a test for good.
constexpr std::chrono::minutes kHeldLimit{5};

}  // namespace

class Simulator::Port final : public IFlowPort {
 public:
  Port(Simulator& sim, std::shared_ptr<std::function<void(FlowId, const SimEvent&)>> observer)
      : m_sim(sim), m_observer(std::move(observer)) {}

  void Deliver(FW_DIRECTION direction, std::string bytes) override {
    SimEvent event{SimEvent::Kind::kDeliver, direction, std::move(bytes)};
    std::lock_guard lock(m_mutex);
    (direction == FW_DIRECTION_INBOUND ? m_record.toProgram : m_record.toRemote) += event.bytes;
    Note(std::move(event));
  }

  void ShutdownWrite(FW_DIRECTION direction) override {
    std::lock_guard lock(m_mutex);
    (direction == FW_DIRECTION_INBOUND ? m_record.programShut : m_record.remoteShut) = true;
    Note(SimEvent{SimEvent::Kind::kShutdown, direction, {}});
  }

  void Reset() override {
    std::lock_guard lock(m_mutex);
    m_record.reset = true;
    Note(SimEvent{SimEvent::Kind::kReset, FW_DIRECTION_INBOUND, {}});
    m_changed.notify_all();
  }

  void Release(FW_DIRECTION direction) override {
    std::lock_guard lock(m_mutex);
    m_held[DirectionIndex(direction)] = false;
    m_changed.notify_all();
  }

  void Post(std::function<void()> task) override {
    {
      std::lock_guard lock(m_sim.m_mutex);
      ++m_sim.m_posts;
    }
    m_sim.Enqueue([this, task = std::move(task)] {
      // A connection that is let go of runs nothing more.
      if (!closed()) task();
    });
  }

  // The scripted connections feed every byte through OnData; the engine
  // passes what a plug-in let through.
  bool PassNext(FW_DIRECTION, std::uint64_t) override { return false; }

  void MessageEnds(FW_DIRECTION direction) override {
    std::lock_guard lock(m_mutex);
    m_record.messageEnds.push_back(direction);
  }

  void SetTimer(Clock::time_point when) override {
    {
      std::lock_guard lock(m_mutex);
      m_timer = when;
    }
    // The loop looks at the timers again before it sleeps.
    m_sim.Enqueue([] {});
  }

  void AnswerConnect(const FlowVerdict& verdict) override { Opened(flow(), verdict); }

  // Kept for the thread that called Connect, which runs it once the loop's
  // call has returned.
  bool RunWaiting(FlowId flow, std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_record.flow = flow;
    m_waiting = std::move(task);
    return true;
  }

  std::function<void()> TakeWaiting() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_waiting, nullptr);
  }

  // Waits until the connect is answered (or the connection reset or
  // closed); false when `limit` ends first.
  bool WaitAnswered(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] {
      return m_record.decision.kind != FlowVerdict::Kind::kPending || m_record.reset || m_record.closed;
    });
  }

  void Opened(FlowId flow, const FlowVerdict& decision) {
    std::lock_guard lock(m_mutex);
    m_record.flow = flow;
    m_record.decision = decision;
    m_changed.notify_all();
    // A reset decision is the source's to carry out.
    if (decision.kind == FlowVerdict::Kind::kReset) {
      m_record.reset = true;
      Note(SimEvent{SimEvent::Kind::kReset, FW_DIRECTION_INBOUND, {}});
    }
  }

  void Closed() {
    std::lock_guard lock(m_mutex);
    m_record.closed = true;
    m_timer = Clock::time_point::max();
    m_changed.notify_all();
  }

  void Held(FW_DIRECTION direction) {
    std::lock_guard lock(m_mutex);
    m_held[DirectionIndex(direction)] = true;
  }

  bool WaitReleased(FW_DIRECTION direction, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit,
                             [&] { return !m_held[DirectionIndex(direction)] || m_record.reset || m_record.closed; });
  }

  // The timer when it is due by `now` (and then disarmed), else none.
  bool TakeDueTimer(Clock::time_point now, Clock::time_point* next) {
    std::lock_guard lock(m_mutex);
    if (m_timer <= now) {
      m_timer = Clock::time_point::max();
      return true;
    }
    if (m_timer < *next) *next = m_timer;
    return false;
  }

  Clock::time_point timer() const {
    std::lock_guard lock(m_mutex);
    return m_timer;
  }

  SimRecord Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_record;
  }

  FlowId flow() const {
    std::lock_guard lock(m_mutex);
    return m_record.flow;
  }

  bool closed() const {
    std::lock_guard lock(m_mutex);
    return m_record.closed;
  }

  // The engine's record of the flow, held as the relay holds it from its
  // first chunk on (the loop's only).
  FlowRef engineFlow;
  bool engineFlowAsked = false;

 private:
  void Note(SimEvent event) {
    if (m_observer && *m_observer) (*m_observer)(m_record.flow, event);
    m_record.events.push_back(std::move(event));
  }

  Simulator& m_sim;
  std::shared_ptr<std::function<void(FlowId, const SimEvent&)>> m_observer;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  SimRecord m_record;
  bool m_held[2] = {false, false};
  std::function<void()> m_waiting;
  Clock::time_point m_timer = Clock::time_point::max();
};

Simulator::Simulator(IFlowEvents& flows)
    : m_flows(flows), m_observer(std::make_shared<std::function<void(FlowId, const SimEvent&)>>()) {
  m_loop = std::thread([this] { Loop(); });
}

Simulator::~Simulator() {
  for (std::size_t i = 0; i < size(); ++i) Close(i);
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_loop.join();
}

void Simulator::Enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_all();
}

void Simulator::Loop() {
  // An event-driven source's loop owns sockets.
  const LoopThreadScope loopThread;
  std::unique_lock lock(m_mutex);
  while (true) {
    while (!m_tasks.empty()) {
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    if (m_stopping) return;
    // Due timers, on this thread like every other call of a flow.
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<Port*> due;
    for (const auto& port : m_ports) {
      if (port->TakeDueTimer(now, &next)) due.push_back(port.get());
    }
    if (!due.empty()) {
      lock.unlock();
      for (Port* port : due) {
        if (!port->closed()) m_flows.OnTimer(port->flow());
      }
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
    } else {
      m_wake.wait_until(lock, next, [this] { return m_stopping || !m_tasks.empty(); });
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
  std::lock_guard lock(m_mutex);
  *m_observer = std::move(observer);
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
    std::lock_guard lock(m_mutex);
    info.localPort = plan.localPort != 0 ? plan.localPort : m_nextLocalPort++;
    m_ports.push_back(std::make_unique<Port>(*this, m_observer));
    port = m_ports.back().get();
    handle = m_ports.size() - 1;
  }
  // On the loop, so that an answer the engine posts finds the flow opened.
  RunOnLoop([&] {
    FlowVerdict decision;
    const FlowId flow = m_flows.OpenFlow(info, port, &decision);
    port->Opened(flow, decision);
  });
  // A decision that may wait runs here, as a source's waiting thread runs
  // it.
  if (std::function<void()> waiting = port->TakeWaiting()) waiting();
  if (!plan.onLoop) port->WaitAnswered(kHeldLimit);
  return handle;
}

Simulator::Port* Simulator::Find(std::size_t handle) const {
  std::lock_guard lock(m_mutex);
  return handle < m_ports.size() ? m_ports[handle].get() : nullptr;
}

ChunkFate Simulator::Feed(std::size_t handle, FW_DIRECTION direction, std::string_view bytes) {
  Port* port = Find(handle);
  ChunkFate fate = ChunkFate::kDone;
  if (port == nullptr) return fate;
  RunOnLoop([&] {
    if (port->closed()) return;
    if (!port->engineFlowAsked) {
      port->engineFlowAsked = true;
      port->engineFlow = m_flows.Hold(port->flow());
    }
    fate = m_flows.OnData(port->engineFlow, port->flow(), direction, std::string(bytes));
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
    if (!port->closed()) m_flows.OnEndOfStream(port->flow(), direction);
  });
}

void Simulator::Close(std::size_t handle) {
  Port* port = Find(handle);
  if (port == nullptr) return;
  RunOnLoop([&] {
    if (port->closed()) return;
    m_flows.CloseFlow(port->flow());
    port->engineFlow = nullptr;
    port->Closed();
  });
}

SimRecord Simulator::Record(std::size_t handle) const {
  Port* port = Find(handle);
  return port != nullptr ? port->Snapshot() : SimRecord{};
}

std::size_t Simulator::Posts() const {
  std::lock_guard lock(m_mutex);
  return m_posts;
}

std::size_t Simulator::size() const {
  std::lock_guard lock(m_mutex);
  return m_ports.size();
}

}  // namespace platform::nrvfire
