#include "platform/nrvfire/engine/relay_source/relay_source.h"

#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/text/codec.h"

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

netfilter::RelayConnectVerdict ToRelay(const FlowVerdict& verdict) {
  switch (verdict.kind) {
    case FlowVerdict::Kind::kReset:
      return netfilter::RelayConnectVerdict::Reset();
    case FlowVerdict::Kind::kPending:
      return netfilter::RelayConnectVerdict::Pending();
    case FlowVerdict::Kind::kAbsorb:
      // The relay still shows the program's bytes, for the engine to drop.
      // Its end is passed on by the relay: nothing will ever come from a
      // server, and the engine has no end of its own to forward.
      return netfilter::RelayConnectVerdict::Absorb();
    case FlowVerdict::Kind::kConnect:
      break;
  }
  netfilter::RelayConnectVerdict answer =
      verdict.redirected
          ? netfilter::RelayConnectVerdict::Redirect(ToEndpoint(verdict.target, verdict.targetPort), verdict.inspectData)
          : netfilter::RelayConnectVerdict::Allow(verdict.inspectData);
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
  flow.reactor = info.reactor;
  // Read by the owner lookup where it found the process, off the loop.
  if (flow.processId != 0 && info.processRead) {
    ProcessFacts facts;
    facts.pid = flow.processId;
    facts.imagePath = platform::text::Utf8ToWide(info.executable);
    facts.uid = info.processUid;
    flow.process = std::move(facts);
  }
  return flow;
}

// Past the engine's own bound: time in the pool's queue and the connect
// callbacks, which the engine does not bound, come on top of it.
std::chrono::milliseconds RelayDecisionTimeout(std::chrono::milliseconds engineWait) {
  return engineWait + std::max<std::chrono::milliseconds>(engineWait, std::chrono::seconds(10));
}

}  // namespace

// One relayed connection: the engine's port to it, and where its connect
// decision stands.
class RelayConnectionSource::RelayFlow final : public IFlowPort {
 public:
  enum class Stage {
    kQueued,   // its waiting decision waits for a pool thread
    kOpening,  // its waiting decision runs
    kOpen,     // opened in the engine; the loop makes every further call
    kDone,     // closed in the engine, or never to be opened
  };

  RelayFlow(RelayConnectionSource& source, netfilter::TcpRelay& relay, const netfilter::ConnectionInfo& info)
      : m_source(source), m_relay(relay), m_info(info) {}

  void Deliver(NrvFire::FW_DIRECTION direction, std::string bytes) override {
    if (!m_answered.load(std::memory_order_acquire)) {
      std::lock_guard lock(m_portMutex);
      if (!m_answered.load(std::memory_order_relaxed)) {
        m_early.push_back(Early{Early::kSend, ToRelay(direction), std::move(bytes)});
        return;
      }
    }
    m_relay.Send(m_info.id, ToRelay(direction), std::move(bytes));
  }

  void ShutdownWrite(NrvFire::FW_DIRECTION direction) override {
    if (!m_answered.load(std::memory_order_acquire)) {
      std::lock_guard lock(m_portMutex);
      if (!m_answered.load(std::memory_order_relaxed)) {
        m_early.push_back(Early{Early::kShutdown, ToRelay(direction), {}});
        return;
      }
    }
    m_relay.ShutdownWrite(m_info.id, ToRelay(direction));
  }

  // The relay answers with OnClosed later, never from within this call.
  void Reset() override {
    if (!m_answered.load(std::memory_order_acquire)) {
      std::lock_guard lock(m_portMutex);
      if (!m_answered.load(std::memory_order_relaxed)) {
        m_early.push_back(Early{Early::kReset, Direction::kOutbound, {}});
        return;
      }
    }
    m_relay.Reset(m_info.id);
  }

  // The engine has delivered what goes on: the relay drops its own copy of
  // the held chunk and reads the direction again.
  void Release(NrvFire::FW_DIRECTION direction) override {
    m_relay.ResolveData(m_info.id, ToRelay(direction), netfilter::ChunkVerdict::Drop());
  }

  void Post(std::function<void()> task) override { m_relay.Call(m_info.id, std::move(task)); }

  void SetTimer(Clock::time_point when) override { m_relay.SetTimer(m_info.id, when); }

  // The answer of a waiting decision waits for the end of its task (see
  // RunDecision), which answers the relay then.
  void AnswerConnect(const FlowVerdict& verdict) override {
    {
      std::lock_guard lock(mutex);
      if (stage == Stage::kOpening) {
        waitedAnswer = ToRelay(verdict);
        return;
      }
    }
    Answer(ToRelay(verdict));
  }

  // On the loop, within OpenFlow.
  bool RunWaiting(FlowId flow, std::function<void()> task) override {
    id = flow;
    sentToPool = true;
    return m_source.RunWaiting(*this, std::move(task));
  }

  // The connect answer as the loop's own return from OnConnect: true when
  // nothing was told the port before it (else Answer carries both, in
  // order).
  bool AnswerInline() {
    std::lock_guard lock(m_portMutex);
    if (!m_early.empty()) return false;
    m_answered.store(true, std::memory_order_release);
    return true;
  }

  // On the loop: the relay moves those bytes itself, by splice once they
  // come in bulk.
  bool PassNext(NrvFire::FW_DIRECTION direction, std::uint64_t count) override {
    return m_relay.PassNext(m_info.id, ToRelay(direction), count);
  }

  // Within OnData, on the loop: the chunk's verdict to the relay carries it.
  void MessageEnds(NrvFire::FW_DIRECTION /*direction*/) override { messageEnd = true; }

  // Hands the relay the connect answer, then what the engine told the port
  // before it (an injection may come as soon as the engine has decided, and
  // the relay drops data for a connection that is still being decided).
  void Answer(const netfilter::RelayConnectVerdict& verdict) {
    std::lock_guard lock(m_portMutex);
    m_relay.ResolveConnect(m_info.id, verdict);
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
    m_answered.store(true, std::memory_order_release);
  }

  const netfilter::ConnectionInfo& info() const { return m_info; }
  std::uint64_t relayId() const { return m_info.id; }

  // The engine's id: written on the loop within OpenFlow, before a pool
  // thread or the relay can see the flow again.
  FlowId id = 0;
  // OpenFlow sent the decision to the pool (the loop's only).
  bool sentToPool = false;
  // The chunk in OnData ends a message (set by the engine within OnData;
  // the loop's only).
  bool messageEnd = false;
  // The engine's record of the flow, asked for at its first chunk so that
  // later chunks need no look-up there (the loop's only).
  FlowRef engineFlow;
  bool engineFlowAsked = false;

  // Guarded by `mutex`.
  std::mutex mutex;
  Stage stage = Stage::kQueued;
  bool relayClosed = false;  // the relay's OnClosed came
  // The answer of the waiting decision, once its task has given it.
  std::optional<netfilter::RelayConnectVerdict> waitedAnswer;

 private:
  struct Early {
    enum Kind { kSend, kShutdown, kReset } kind;
    Direction direction;
    std::string bytes;
  };

  RelayConnectionSource& m_source;
  netfilter::TcpRelay& m_relay;
  const netfilter::ConnectionInfo m_info;
  std::mutex m_portMutex;
  std::atomic<bool> m_answered{false};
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
  {
    std::lock_guard lock(m_mutex);
    if (!m_pool) return;
    m_accepting = false;
  }
  std::vector<std::uint64_t> open;
  for (Shard& shard : m_shards) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [relayId, flow] : shard.flows) open.push_back(relayId);
  }
  // The resets go out while the redirect table still stands: the program's
  // connection is translated by it, and a reset sent after the table is
  // gone no longer reaches the program, which would wait on a connection
  // that is dead on our side. Each OnClosed closes its flow.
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
  m_flowsGone.wait(lock, [this] { return m_flowCount == 0; });
}

std::uint16_t RelayConnectionSource::port() {
  std::lock_guard lifecycle(m_lifecycleMutex);
  return m_interceptor.running() ? m_interceptor.relay().port() : 0;
}

std::size_t RelayConnectionSource::FlowCount() const {
  std::lock_guard lock(m_mutex);
  return m_flowCount;
}

std::shared_ptr<RelayConnectionSource::RelayFlow> RelayConnectionSource::Find(std::uint64_t relayId) const {
  Shard& shard = ShardOf(relayId);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.flows.find(relayId);
  return it == shard.flows.end() ? nullptr : it->second;
}

void RelayConnectionSource::Remove(std::uint64_t relayId) {
  std::shared_ptr<RelayFlow> last;
  {
    Shard& shard = ShardOf(relayId);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.flows.find(relayId);
    if (it == shard.flows.end()) return;
    // Freed after the lock is let go.
    last = std::move(it->second);
    shard.flows.erase(it);
  }
  std::lock_guard lock(m_mutex);
  if (--m_flowCount == 0) m_flowsGone.notify_all();
}

netfilter::RelayConnectVerdict RelayConnectionSource::OnConnect(const netfilter::ConnectionInfo& info) {
  auto flow = std::make_shared<RelayFlow>(*this, m_interceptor.relay(), info);
  {
    std::lock_guard lock(m_mutex);
    if (!m_accepting || !m_pool) return netfilter::RelayConnectVerdict::Reset();
    ++m_flowCount;
  }
  {
    Shard& shard = ShardOf(info.id);
    std::lock_guard lock(shard.mutex);
    shard.flows[info.id] = flow;
  }
  // The shard keeps the flow until OnClosed, after every other callback.
  info.handler_context = flow.get();
  // A decision that needs no wait is made here on the loop, with no hop;
  // one that waits for an answer comes back through AnswerConnect, and one
  // that may wait goes to the pool (RunWaiting) and answers from there.
  FlowVerdict verdict;
  verdict.kind = FlowVerdict::Kind::kReset;
  const FlowId id = m_events->OpenFlow(ToFlowInfo(info), flow.get(), &verdict);
  // A flow sent to the pool has its id already, and the pool's task moves
  // its stage.
  if (flow->sentToPool) return ToRelay(verdict);
  flow->id = id;
  {
    std::lock_guard lock(flow->mutex);
    flow->stage = RelayFlow::Stage::kOpen;
  }
  if (verdict.kind == FlowVerdict::Kind::kPending) return netfilter::RelayConnectVerdict::Pending();
  if (flow->AnswerInline()) return ToRelay(verdict);
  flow->Answer(ToRelay(verdict));
  return netfilter::RelayConnectVerdict::Pending();
}

bool RelayConnectionSource::RunWaiting(RelayFlow& port, std::function<void()> task) {
  std::shared_ptr<RelayFlow> flow = Find(port.relayId());
  TaskPool* pool = nullptr;
  {
    std::lock_guard lock(m_mutex);
    pool = m_pool.get();
  }
  // The pool lives until every flow is gone (Stop waits for that first).
  if (flow && pool != nullptr &&
      pool->Post(port.info().uid, [this, flow, task = std::move(task)] { RunDecision(flow, task); })) {
    return true;
  }
  Report("no thread for the engine call of connection " + std::to_string(port.relayId()) + "; resetting it");
  {
    std::lock_guard lock(port.mutex);
    port.stage = RelayFlow::Stage::kDone;
  }
  // Nothing can decide it; the relay's OnClosed removes it.
  return false;
}

void RelayConnectionSource::RunDecision(const std::shared_ptr<RelayFlow>& flow, const std::function<void()>& task) {
  bool gone = false;
  {
    std::lock_guard lock(flow->mutex);
    // Gone before its turn came (the program gave up, or the relay
    // stopped): the engine never hears of it again.
    gone = flow->relayClosed;
    flow->stage = gone ? RelayFlow::Stage::kDone : RelayFlow::Stage::kOpening;
  }
  if (gone) {
    Remove(flow->relayId());
    return;
  }
  task();
  bool closed = false;
  std::optional<netfilter::RelayConnectVerdict> answer;
  {
    std::lock_guard lock(flow->mutex);
    closed = flow->relayClosed;
    flow->stage = closed ? RelayFlow::Stage::kDone : RelayFlow::Stage::kOpen;
    answer = std::move(flow->waitedAnswer);
  }
  if (closed) {
    // The relay let go while the engine decided: no call of the flow came
    // from the loop, so it is closed here.
    m_events->CloseFlow(flow->id);
    Remove(flow->relayId());
    return;
  }
  flow->Answer(answer ? *answer : netfilter::RelayConnectVerdict::Reset());
}

netfilter::ChunkVerdict RelayConnectionSource::OnData(const netfilter::ConnectionInfo& info, Direction direction,
                                                      std::string_view chunk) {
  auto* flow = static_cast<RelayFlow*>(info.handler_context);
  if (flow == nullptr) return netfilter::ChunkVerdict::Reset();
  // The chunk's one copy: the engine takes this buffer over, and an allowed
  // chunk goes on to the relay as the same buffer, written from within this
  // call.
  flow->messageEnd = false;
  if (!flow->engineFlowAsked) {
    flow->engineFlowAsked = true;
    flow->engineFlow = m_events->Hold(flow->id);
  }
  const ChunkFate fate = m_events->OnData(flow->engineFlow, flow->id, ToEngine(direction), std::string(chunk));
  netfilter::ChunkVerdict verdict =
      fate == ChunkFate::kHeld ? netfilter::ChunkVerdict::Pending() : netfilter::ChunkVerdict::Drop();
  return verdict.EndsMessage(flow->messageEnd);
}

void RelayConnectionSource::OnEndOfStream(const netfilter::ConnectionInfo& info, Direction direction) {
  if (const auto* flow = static_cast<RelayFlow*>(info.handler_context)) {
    m_events->OnEndOfStream(flow->id, ToEngine(direction));
  }
}

void RelayConnectionSource::OnTimer(const netfilter::ConnectionInfo& info) {
  if (const auto* flow = static_cast<RelayFlow*>(info.handler_context)) m_events->OnTimer(flow->id);
}

void RelayConnectionSource::OnClosed(const netfilter::ConnectionInfo& info, netfilter::CloseReason) {
  const auto flow = Find(info.id);
  if (!flow) return;
  RelayFlow::Stage stage;
  {
    std::lock_guard lock(flow->mutex);
    flow->relayClosed = true;
    stage = flow->stage;
    if (stage == RelayFlow::Stage::kOpen) flow->stage = RelayFlow::Stage::kDone;
  }
  switch (stage) {
    case RelayFlow::Stage::kQueued:
    case RelayFlow::Stage::kOpening:
      // The pool's thread finishes it once its open returns.
      return;
    case RelayFlow::Stage::kOpen:
      // On the flow's own thread, after its last call.
      m_events->CloseFlow(flow->id);
      break;
    case RelayFlow::Stage::kDone:
      break;
  }
  // Let go here, while the source still counts the flow: the engine's
  // record may hold the last share of its plug-in, which must not outlive
  // a Stop that waits for the flows to go.
  flow->engineFlow = nullptr;
  Remove(info.id);
}

void RelayConnectionSource::Report(std::string_view text) const {
  if (m_options.log) m_options.log("relay-source " + std::string(text));
  syslog(LOG_WARNING, "firewall relay: %.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace platform::nrvfire
