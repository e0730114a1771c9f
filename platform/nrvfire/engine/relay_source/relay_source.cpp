#include "platform/nrvfire/engine/relay_source/relay_source.h"

#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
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

netfilter::ConnectDecision ToRelay(const ConnectDecision& decision) {
  switch (decision.verdict) {
    case ConnectDecision::Verdict::kReset:
      return netfilter::ConnectDecision::Reset();
    case ConnectDecision::Verdict::kAbsorb:
      // The relay still shows the program's bytes, for the engine to drop.
      // Its end is passed on by the relay: nothing will ever come from a
      // server, and the engine has no end of its own to forward.
      return netfilter::ConnectDecision::Absorb();
    case ConnectDecision::Verdict::kConnect:
      break;
  }
  netfilter::ConnectDecision answer =
      decision.redirected ? netfilter::ConnectDecision::Redirect(ToEndpoint(decision.target, decision.targetPort),
                                                                 decision.inspectData)
                          : netfilter::ConnectDecision::Allow(decision.inspectData);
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

// One relayed connection: the engine's port to it, and how many of its
// engine calls are queued or running.
class RelayConnectionSource::RelayFlow final : public IFlowPort {
 public:
  RelayFlow(netfilter::TcpRelay& relay, std::uint64_t relayId) : relay_(relay), relayId_(relayId) {}

  void Deliver(NrvFire::FW_DIRECTION direction, const std::uint8_t* data, std::size_t length) override {
    std::string bytes(reinterpret_cast<const char*>(data), length);
    std::lock_guard lock(portMutex_);
    if (!answered_) {
      early_.push_back(Early{Early::kSend, ToRelay(direction), std::move(bytes)});
      return;
    }
    relay_.Send(relayId_, ToRelay(direction), std::move(bytes));
  }

  void ShutdownWrite(NrvFire::FW_DIRECTION direction) override {
    std::lock_guard lock(portMutex_);
    if (!answered_) {
      early_.push_back(Early{Early::kShutdown, ToRelay(direction), {}});
      return;
    }
    relay_.ShutdownWrite(relayId_, ToRelay(direction));
  }

  // The relay answers with OnClosed later, from its own thread.
  void Reset() override {
    std::lock_guard lock(portMutex_);
    if (!answered_) {
      early_.push_back(Early{Early::kReset, Direction::kOutbound, {}});
      return;
    }
    relay_.Reset(relayId_);
  }

  // Hands the relay the connect answer, then what the engine told the port
  // before it (an injection may come as soon as the engine has decided, and
  // the relay drops data for a connection that is still being decided).
  void Answer(const netfilter::ConnectDecision& decision) {
    std::lock_guard lock(portMutex_);
    relay_.ResolveConnect(relayId_, decision);
    answered_ = true;
    for (Early& early : early_) {
      switch (early.kind) {
        case Early::kSend:
          relay_.Send(relayId_, early.direction, std::move(early.bytes));
          break;
        case Early::kShutdown:
          relay_.ShutdownWrite(relayId_, early.direction);
          break;
        case Early::kReset:
          relay_.Reset(relayId_);
          break;
      }
    }
    early_.clear();
  }

  void ResolveChunk(Direction direction) { relay_.ResolveData(relayId_, direction, netfilter::DataDecision::Drop()); }

  std::uint64_t relayId() const { return relayId_; }

  // Guarded by the source's mutex.
  FlowId id = 0;
  bool opened = false;       // OpenFlow returned
  bool relayClosed = false;  // the relay's OnClosed came
  bool finished = false;     // closed in the engine (or never opened)
  int calls = 0;             // engine calls queued or running

 private:
  struct Early {
    enum Kind { kSend, kShutdown, kReset } kind;
    Direction direction;
    std::string bytes;
  };

  netfilter::TcpRelay& relay_;
  const std::uint64_t relayId_;
  std::mutex portMutex_;
  bool answered_ = false;
  std::vector<Early> early_;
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
    : options_(std::move(options)), interceptor_(this) {}

RelayConnectionSource::~RelayConnectionSource() { Stop(); }

bool RelayConnectionSource::Start(IFlowEvents* events) {
  std::lock_guard lifecycle(lifecycleMutex_);
  {
    std::lock_guard lock(mutex_);
    if (pool_) return events_ == events;
    events_ = events;
    pool_ = std::make_unique<TaskPool>(options_.maxConcurrentCalls);
    accepting_ = true;
  }
  netfilter::InterceptorConfig config;
  config.table_name = options_.tableName;
  config.uids = options_.filteredUids;
  config.login_defs = options_.loginDefs;
  config.relay.port = options_.relayPort;
  config.relay.threads = options_.relayThreads;
  config.relay.decision_timeout = RelayDecisionTimeout(options_.decisionWait);
  config.relay.log = [this](std::string_view text) { Report(std::string("relay: ").append(text)); };
  std::string error;
  if (interceptor_.Start(config, &error)) {
    if (options_.log) {
      options_.log("relay-source start port=" + std::to_string(interceptor_.relay().port()) +
                   (interceptor_.table_owned() ? " table=owned" : " table=kept"));
    }
    return true;
  }
  Report("cannot intercept connections: " + error);
  std::unique_ptr<TaskPool> pool;
  {
    std::unique_lock lock(mutex_);
    accepting_ = false;
    flowsGone_.wait(lock, [this] { return flows_.empty(); });
    pool = std::move(pool_);
    events_ = nullptr;
  }
  pool.reset();
  return false;
}

void RelayConnectionSource::Stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!pool_) return;
    accepting_ = false;
  }
  // The table goes first, then the relay resets what it carries; each
  // connection's OnClosed schedules the close of its flow.
  interceptor_.Stop();
  std::unique_ptr<TaskPool> pool;
  {
    std::unique_lock lock(mutex_);
    flowsGone_.wait(lock, [this] { return flows_.empty(); });
    pool = std::move(pool_);
    events_ = nullptr;
  }
  pool.reset();
  if (options_.log) options_.log("relay-source stop");
}

std::uint16_t RelayConnectionSource::port() {
  std::lock_guard lifecycle(lifecycleMutex_);
  return interceptor_.running() ? interceptor_.relay().port() : 0;
}

std::size_t RelayConnectionSource::FlowCount() const {
  std::lock_guard lock(mutex_);
  return flows_.size();
}

std::shared_ptr<RelayConnectionSource::RelayFlow> RelayConnectionSource::Find(std::uint64_t relayId) const {
  std::lock_guard lock(mutex_);
  const auto it = flows_.find(relayId);
  return it == flows_.end() ? nullptr : it->second;
}

netfilter::ConnectDecision RelayConnectionSource::OnConnect(const netfilter::ConnectionInfo& info) {
  auto flow = std::make_shared<RelayFlow>(interceptor_.relay(), info.id);
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return netfilter::ConnectDecision::Reset();
    flows_[info.id] = flow;
  }
  Schedule(flow, [this, info](RelayFlow& f) { OpenInEngine(f, info); });
  return netfilter::ConnectDecision::Pending();
}

void RelayConnectionSource::OpenInEngine(RelayFlow& flow, const netfilter::ConnectionInfo& info) {
  IFlowEvents* events = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Gone before its turn came (the program gave up, or the relay stopped):
    // the engine never hears of it.
    if (flow.relayClosed) return;
    events = events_;
  }
  ConnectDecision decision;
  decision.verdict = ConnectDecision::Verdict::kReset;
  const FlowId id = events->OpenFlow(ToFlowInfo(info), &flow, &decision);
  {
    std::lock_guard lock(mutex_);
    flow.id = id;
    flow.opened = true;
  }
  flow.Answer(ToRelay(decision));
}

netfilter::DataDecision RelayConnectionSource::OnData(const netfilter::ConnectionInfo& info, Direction direction,
                                                      std::string_view chunk) {
  auto flow = Find(info.id);
  if (!flow) return netfilter::DataDecision::Reset();
  Schedule(flow, [this, direction, bytes = std::string(chunk)](RelayFlow& f) {
    IFlowEvents* events = nullptr;
    FlowId id = 0;
    {
      std::lock_guard lock(mutex_);
      if (!f.relayClosed) events = events_;
      id = f.id;
    }
    if (events != nullptr) {
      events->OnData(id, ToEngine(direction),
                     std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // What goes on, the engine has delivered through the port already.
    f.ResolveChunk(direction);
  });
  return netfilter::DataDecision::Pending();
}

void RelayConnectionSource::OnEndOfStream(const netfilter::ConnectionInfo& info, Direction direction) {
  auto flow = Find(info.id);
  if (!flow) return;
  Schedule(flow, [this, direction](RelayFlow& f) {
    IFlowEvents* events = nullptr;
    FlowId id = 0;
    {
      std::lock_guard lock(mutex_);
      if (!f.relayClosed) events = events_;
      id = f.id;
    }
    if (events != nullptr) events->OnEndOfStream(id, ToEngine(direction));
  });
}

void RelayConnectionSource::OnClosed(const netfilter::ConnectionInfo& info, netfilter::CloseReason) {
  auto flow = Find(info.id);
  if (!flow) return;
  {
    std::lock_guard lock(mutex_);
    flow->relayClosed = true;
  }
  // An empty call: whichever of the flow's calls returns last closes it,
  // never the relay's thread, which must not wait for a decision.
  Schedule(flow, nullptr);
}

void RelayConnectionSource::Schedule(const std::shared_ptr<RelayFlow>& flow, std::function<void(RelayFlow&)> call) {
  std::lock_guard lock(mutex_);
  if (!pool_) return;
  ++flow->calls;
  pool_->Post([this, flow, call = std::move(call)] {
    if (call) call(*flow);
    CallDone(flow);
  });
}

void RelayConnectionSource::CallDone(const std::shared_ptr<RelayFlow>& flow) {
  bool close = false;
  IFlowEvents* events = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (--flow->calls != 0 || !flow->relayClosed || flow->finished) return;
    flow->finished = true;
    close = flow->opened;
    events = events_;
  }
  if (close) events->CloseFlow(flow->id);
  std::lock_guard lock(mutex_);
  flows_.erase(flow->relayId());
  if (flows_.empty()) flowsGone_.notify_all();
}

void RelayConnectionSource::Report(std::string_view text) const {
  if (options_.log) options_.log("relay-source " + std::string(text));
  syslog(LOG_WARNING, "firewall relay: %.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace platform::nrvfire
