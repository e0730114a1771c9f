#include "platform/nrvfire/engine/relay_source/relay_source.h"

#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

namespace platform::nrvfire {

using netfilter::Direction;
using netfilter::Endpoint;

namespace {

Direction ToRelay(NrvFire::FW_DIRECTION direction) {
  return direction == NrvFire::FW_DIRECTION_INBOUND ? Direction::kInbound : Direction::kOutbound;
}

NrvFire::FW_DIRECTION ToEngine(Direction direction) {
  return direction == Direction::kInbound ? NrvFire::FW_DIRECTION_INBOUND : NrvFire::FW_DIRECTION_OUTBOUND;
}

bool IsV4Mapped(const Endpoint& endpoint) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return endpoint.is_v6() && std::memcmp(endpoint.address.data(), kPrefix, sizeof kPrefix) == 0;
}

// An IPv4 address that reached an IPv6 socket is still an IPv4 peer, and
// the policies' address conditions take it as one.
NrvFire::FW_ADDRESS ToFwAddress(const Endpoint& endpoint) {
  NrvFire::FW_ADDRESS address;
  if (endpoint.is_v4() || IsV4Mapped(endpoint)) {
    std::memcpy(address.bytes, endpoint.address.data() + (endpoint.is_v4() ? 0 : 12), 4);
    address.ipVersion = NrvFire::FW_IP_VERSION_4;
  } else if (endpoint.is_v6()) {
    std::memcpy(address.bytes, endpoint.address.data(), 16);
    address.ipVersion = NrvFire::FW_IP_VERSION_6;
  }
  return address;
}

// Empty for an address of no known version.
Endpoint ToEndpoint(const NrvFire::FW_ADDRESS& address, std::uint16_t port) {
  Endpoint endpoint;
  if (address.ipVersion == NrvFire::FW_IP_VERSION_4) {
    endpoint.family = AF_INET;
    std::memcpy(endpoint.address.data(), address.bytes, 4);
  } else if (address.ipVersion == NrvFire::FW_IP_VERSION_6) {
    endpoint.family = AF_INET6;
    std::memcpy(endpoint.address.data(), address.bytes, 16);
  } else {
    return endpoint;
  }
  endpoint.port = port;
  return endpoint;
}

netfilter::ConnectDecision ToRelay(const FlowVerdict& verdict) {
  switch (verdict.kind) {
    case FlowVerdict::Kind::kReset:
      return netfilter::ConnectDecision::Reset();
    case FlowVerdict::Kind::kAbsorb:
      // The relay still shows the program's bytes, for the engine to drop.
      // Its end is passed on by the relay: nothing will ever come from a
      // server, and the engine has no end of its own to forward.
      return netfilter::ConnectDecision::Absorb();
    case FlowVerdict::Kind::kConnect:
      break;
  }
  netfilter::ConnectDecision answer =
      verdict.redirected
          ? netfilter::ConnectDecision::Redirect(ToEndpoint(verdict.target, verdict.targetPort), verdict.inspectData)
          : netfilter::ConnectDecision::Allow(verdict.inspectData);
  // The engine passes each end on itself, after what it delivered before.
  answer.forward_shutdown = false;
  return answer;
}

FlowInfo ToFlowInfo(const netfilter::ConnectionInfo& info) {
  FlowInfo flow;
  flow.direction = NrvFire::FW_DIRECTION_OUTBOUND;
  flow.localAddress = ToFwAddress(info.client);
  flow.localPort = info.client.port;
  flow.remoteAddress = ToFwAddress(info.destination);
  flow.remotePort = info.destination.port;
  flow.processId = info.pid > 0 ? static_cast<std::uint32_t>(info.pid) : 0;
  if (info.uid != netfilter::kUnknownUid) flow.userId = info.uid;
  return flow;
}

// Past the engine's own bound: time in the pool's queue and the connect
// callbacks, which the engine does not bound, come on top of it.
std::chrono::milliseconds RelayDecisionTimeout(std::chrono::milliseconds engineWait) {
  return engineWait + std::max<std::chrono::milliseconds>(engineWait, std::chrono::seconds(10));
}

}  // namespace

// One engine call of a flow, queued until the pool's thread takes it.
struct RelayConnectionSource::EngineCall {
  enum class Kind { kOpen, kData, kEnd, kNone } kind = Kind::kNone;
  Direction direction = Direction::kOutbound;
  std::string chunk;
};

// One relayed connection: the engine's port to it, and its engine calls
// that are queued or running.
class RelayConnectionSource::RelayFlow final : public IFlowPort {
 public:
  RelayFlow(netfilter::TcpRelay& relay, const netfilter::ConnectionInfo& info) : m_relay(relay), m_info(info) {}

  void Deliver(NrvFire::FW_DIRECTION direction, std::string bytes) override {
    std::lock_guard lock(m_portMutex);
    if (!m_answered) {
      m_early.push_back(Early{Early::kSend, ToRelay(direction), std::move(bytes)});
      return;
    }
    m_relay.Send(m_info.id, ToRelay(direction), std::move(bytes));
  }

  void ShutdownWrite(NrvFire::FW_DIRECTION direction) override {
    std::lock_guard lock(m_portMutex);
    if (!m_answered) {
      m_early.push_back(Early{Early::kShutdown, ToRelay(direction), {}});
      return;
    }
    m_relay.ShutdownWrite(m_info.id, ToRelay(direction));
  }

  // The relay answers with OnClosed later, from its own thread.
  void Reset() override {
    std::lock_guard lock(m_portMutex);
    if (!m_answered) {
      m_early.push_back(Early{Early::kReset, Direction::kOutbound, {}});
      return;
    }
    m_relay.Reset(m_info.id);
  }

  // Hands the relay the connect answer, then what the engine told the port
  // before it (an injection may come as soon as the engine has decided, and
  // the relay drops data for a connection that is still being decided).
  void Answer(const netfilter::ConnectDecision& decision) {
    std::lock_guard lock(m_portMutex);
    m_relay.ResolveConnect(m_info.id, decision);
    m_answered = true;
    for (Early& early : m_early) {
      switch (early.kind) {
        case Early::kSend:
          m_relay.Send(m_info.id, early.direction, std::move(early.bytes));
          break;
        case Early::kShutdown:
          m_relay.ShutdownWrite(m_info.id, early.direction);
          break;
        case Early::kReset:
          m_relay.Reset(m_info.id);
          break;
      }
    }
    m_early.clear();
  }

  void ResolveChunk(Direction direction) {
    m_relay.ResolveData(m_info.id, direction, netfilter::DataDecision::Drop());
  }

  const netfilter::ConnectionInfo& info() const { return m_info; }
  std::uint64_t relayId() const { return m_info.id; }

  // Guarded by the source's mutex.
  FlowId id = 0;
  bool opened = false;       // OpenFlow returned
  bool relayClosed = false;  // the relay's OnClosed came
  bool finished = false;     // closed in the engine (or never opened)
  int calls = 0;             // engine calls queued or running
  std::deque<EngineCall> queued;

 private:
  struct Early {
    enum Kind { kSend, kShutdown, kReset } kind;
    Direction direction;
    std::string bytes;
  };

  netfilter::TcpRelay& m_relay;
  const netfilter::ConnectionInfo m_info;
  std::mutex m_portMutex;
  bool m_answered = false;
  std::vector<Early> m_early;
};

RelaySourceOptions RelaySourceOptionsFrom(const EngineOptions& options) {
  RelaySourceOptions relay;
  relay.filteredUids = options.interception.filteredUids;
  relay.relayPort = options.interception.relayPort;
  relay.loginDefs = options.interception.loginDefs;
  relay.decisionWait = options.decisionWait;
  return relay;
}

RelayConnectionSource::RelayConnectionSource(RelaySourceOptions options)
    : m_options(std::move(options)), m_interceptor(this) {}

RelayConnectionSource::~RelayConnectionSource() { Stop(); }

bool RelayConnectionSource::Start(IFlowEvents* events) {
  std::lock_guard lifecycle(m_lifecycleMutex);
  {
    std::lock_guard lock(m_mutex);
    if (m_pool) return m_events == events;
    m_events = events;
    m_pool = std::make_unique<TaskPool>(m_options.calls);
    m_accepting = true;
  }
  netfilter::InterceptorConfig config;
  config.table_name = m_options.tableName;
  config.uids = m_options.filteredUids;
  config.login_defs = m_options.loginDefs;
  config.relay.port = m_options.relayPort;
  config.relay.threads = m_options.relayThreads;
  config.relay.decision_timeout = RelayDecisionTimeout(m_options.decisionWait);
  config.relay.log = [this](std::string_view text) { Report(std::string("relay: ").append(text)); };
  std::string error;
  if (m_interceptor.Start(config, &error)) {
    if (m_options.log) {
      m_options.log("relay-source start port=" + std::to_string(m_interceptor.relay().port()) +
                    (m_interceptor.table_owned() ? " table=owned" : " table=kept"));
    }
    return true;
  }
  Report("cannot intercept connections: " + error);
  {
    std::lock_guard lock(m_mutex);
    m_accepting = false;
  }
  WaitForFlowsGone();
  std::unique_ptr<TaskPool> pool;
  {
    std::lock_guard lock(m_mutex);
    pool = std::move(m_pool);
    m_events = nullptr;
  }
  pool.reset();
  return false;
}

void RelayConnectionSource::Stop() {
  std::lock_guard lifecycle(m_lifecycleMutex);
  std::vector<std::uint64_t> open;
  {
    std::lock_guard lock(m_mutex);
    if (!m_pool) return;
    m_accepting = false;
    for (const auto& [relayId, flow] : m_flows) open.push_back(relayId);
  }
  // The resets go out while the redirect table still stands: the program's
  // connection is translated by it, and a reset sent after the table is
  // gone no longer reaches the program, which would wait on a connection
  // that is dead on our side. Each OnClosed schedules the close of its flow.
  for (const std::uint64_t relayId : open) m_interceptor.relay().Reset(relayId);
  WaitForFlowsGone();
  // What arrived meanwhile was refused; the relay resets whatever it still
  // holds as it stops.
  m_interceptor.Stop();
  WaitForFlowsGone();
  std::unique_ptr<TaskPool> pool;
  {
    std::lock_guard lock(m_mutex);
    pool = std::move(m_pool);
    m_events = nullptr;
  }
  pool.reset();
  if (m_options.log) m_options.log("relay-source stop");
}

void RelayConnectionSource::WaitForFlowsGone() {
  std::unique_lock lock(m_mutex);
  m_flowsGone.wait(lock, [this] { return m_flows.empty(); });
}

std::uint16_t RelayConnectionSource::port() {
  std::lock_guard lifecycle(m_lifecycleMutex);
  return m_interceptor.running() ? m_interceptor.relay().port() : 0;
}

std::size_t RelayConnectionSource::FlowCount() const {
  std::lock_guard lock(m_mutex);
  return m_flows.size();
}

std::shared_ptr<RelayConnectionSource::RelayFlow> RelayConnectionSource::Find(std::uint64_t relayId) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_flows.find(relayId);
  return it == m_flows.end() ? nullptr : it->second;
}

netfilter::ConnectDecision RelayConnectionSource::OnConnect(const netfilter::ConnectionInfo& info) {
  auto flow = std::make_shared<RelayFlow>(m_interceptor.relay(), info);
  {
    std::lock_guard lock(m_mutex);
    if (!m_accepting) return netfilter::ConnectDecision::Reset();
    m_flows[info.id] = flow;
  }
  if (!Schedule(flow, EngineCall{EngineCall::Kind::kOpen, Direction::kOutbound, {}})) {
    // Nothing can decide it; the relay's OnClosed removes it.
    return netfilter::ConnectDecision::Reset();
  }
  return netfilter::ConnectDecision::Pending();
}

netfilter::DataDecision RelayConnectionSource::OnData(const netfilter::ConnectionInfo& info, Direction direction,
                                                      std::string_view chunk) {
  auto flow = Find(info.id);
  if (!flow) return netfilter::DataDecision::Reset();
  // The chunk's one copy: the engine takes this buffer over, and an allowed
  // chunk goes on to the relay as the same buffer.
  if (!Schedule(flow, EngineCall{EngineCall::Kind::kData, direction, std::string(chunk)})) {
    return netfilter::DataDecision::Reset();
  }
  return netfilter::DataDecision::Pending();
}

void RelayConnectionSource::OnEndOfStream(const netfilter::ConnectionInfo& info, Direction direction) {
  auto flow = Find(info.id);
  if (!flow) return;
  if (!Schedule(flow, EngineCall{EngineCall::Kind::kEnd, direction, {}})) m_interceptor.relay().Reset(info.id);
}

void RelayConnectionSource::OnClosed(const netfilter::ConnectionInfo& info, netfilter::CloseReason) {
  auto flow = Find(info.id);
  if (!flow) return;
  {
    std::lock_guard lock(m_mutex);
    flow->relayClosed = true;
  }
  // An empty call: whichever of the flow's calls returns last closes it,
  // never the relay's thread, which must not wait for a decision. When the
  // pool cannot take it, Schedule closes the flow itself (no call of it is
  // left to wait for).
  Schedule(flow, EngineCall{});
}

bool RelayConnectionSource::Schedule(const std::shared_ptr<RelayFlow>& flow, EngineCall call) {
  TaskPool* pool = nullptr;
  {
    std::lock_guard lock(m_mutex);
    if (!m_pool || flow->finished) return false;
    // Counted before the post: the flow stays listed, and so the pool
    // alive, until the call is done.
    ++flow->calls;
    flow->queued.push_back(std::move(call));
    pool = m_pool.get();
  }
  // Posted outside the lock: the pool's own lock is never held inside ours.
  // The task names the flow by address, which the count keeps listed.
  if (pool->Post(flow->info().uid, [this, f = flow.get()] { RunNext(*f); })) return true;
  {
    std::lock_guard lock(m_mutex);
    // Calls of one connection come from the relay's one thread, so the last
    // queued is this one.
    flow->queued.pop_back();
  }
  Report("no thread for the engine call of connection " + std::to_string(flow->relayId()) + "; resetting it");
  CallDone(*flow);
  return false;
}

void RelayConnectionSource::RunNext(RelayFlow& flow) {
  EngineCall call;
  {
    std::lock_guard lock(m_mutex);
    call = std::move(flow.queued.front());
    flow.queued.pop_front();
  }
  switch (call.kind) {
    case EngineCall::Kind::kOpen:
      OpenInEngine(flow);
      break;
    case EngineCall::Kind::kData:
      DataToEngine(flow, call.direction, std::move(call.chunk));
      break;
    case EngineCall::Kind::kEnd:
      EndToEngine(flow, call.direction);
      break;
    case EngineCall::Kind::kNone:
      break;
  }
  CallDone(flow);
}

void RelayConnectionSource::OpenInEngine(RelayFlow& flow) {
  IFlowEvents* events = nullptr;
  {
    std::lock_guard lock(m_mutex);
    // Gone before its turn came (the program gave up, or the relay stopped):
    // the engine never hears of it.
    if (flow.relayClosed) return;
    events = m_events;
  }
  FlowVerdict verdict;
  verdict.kind = FlowVerdict::Kind::kReset;
  const FlowId id = events->OpenFlow(ToFlowInfo(flow.info()), &flow, &verdict);
  {
    std::lock_guard lock(m_mutex);
    flow.id = id;
    flow.opened = true;
  }
  flow.Answer(ToRelay(verdict));
}

void RelayConnectionSource::DataToEngine(RelayFlow& flow, Direction direction, std::string chunk) {
  IFlowEvents* events = nullptr;
  FlowId id = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!flow.relayClosed) events = m_events;
    id = flow.id;
  }
  if (events != nullptr) events->OnData(id, ToEngine(direction), std::move(chunk));
  // What goes on, the engine has delivered through the port already.
  flow.ResolveChunk(direction);
}

void RelayConnectionSource::EndToEngine(RelayFlow& flow, Direction direction) {
  IFlowEvents* events = nullptr;
  FlowId id = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!flow.relayClosed) events = m_events;
    id = flow.id;
  }
  if (events != nullptr) events->OnEndOfStream(id, ToEngine(direction));
}

void RelayConnectionSource::CallDone(RelayFlow& flow) {
  bool close = false;
  IFlowEvents* events = nullptr;
  {
    std::lock_guard lock(m_mutex);
    if (--flow.calls != 0 || !flow.relayClosed || flow.finished) return;
    flow.finished = true;
    close = flow.opened;
    events = m_events;
  }
  if (close) events->CloseFlow(flow.id);
  std::shared_ptr<RelayFlow> last;
  std::lock_guard lock(m_mutex);
  const auto it = m_flows.find(flow.relayId());
  if (it != m_flows.end()) {
    // Freed after the lock is let go, with the last use of `flow`.
    last = std::move(it->second);
    m_flows.erase(it);
  }
  if (m_flows.empty()) m_flowsGone.notify_all();
}

void RelayConnectionSource::Report(std::string_view text) const {
  if (m_options.log) m_options.log("relay-source " + std::string(text));
  syslog(LOG_WARNING, "firewall relay: %.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace platform::nrvfire
