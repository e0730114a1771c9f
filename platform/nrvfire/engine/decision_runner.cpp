#include "platform/nrvfire/engine/decision_runner.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/nrvfire/engine/policy_model.h"
#include "platform/nrvfire/fw_sink.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {

using namespace NrvFire;

namespace {

std::string Conn(const Flow& flow) { return "conn=" + std::to_string(flow.id); }

std::string Utf8Value(const std::wstring& text) { return JournalValue(platform::text::WideToUtf8(text)); }

ConnectDecision PassTo(const Flow& flow) {
  ConnectDecision decision;
  decision.target = flow.info.remoteAddress;
  decision.targetPort = flow.info.remotePort;
  return decision;
}

// What an action set on a connect request makes of the connection.
ConnectDecision FromConnectAction(const Flow& flow, FW_ACTION action) {
  ConnectDecision decision = PassTo(flow);
  switch (action) {
    case FW_ACTION_ABSORB:
    case FW_ACTION_BLOCK_PACKET:
      decision.verdict = ConnectDecision::Verdict::kAbsorb;
      break;
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case FW_ACTION_BLOCK_HOST:
      decision.verdict = ConnectDecision::Verdict::kReset;
      break;
    default:
      break;
  }
  return decision;
}

bool Blocks(FW_ACTION action) {
  return action == FW_ACTION_ABSORB || action == FW_ACTION_BLOCK_PACKET ||
         action == FW_ACTION_BLOCK_AND_RESET_CONNECTION || action == FW_ACTION_BLOCK_HOST;
}

}  // namespace

DecisionRunner::DecisionRunner(Journal& journal, PolicyStore& policies, Registrations& registrations,
                               std::shared_ptr<IProcessDirectory> processes, std::chrono::milliseconds decisionWait)
    : journal_(journal), policies_(policies), registrations_(registrations), processes_(std::move(processes)),
      decisionWait_(decisionWait), cookies_(std::random_device{}()) {}

DecisionRunner::~DecisionRunner() {
  // Flows a source never closed: their abandoned requests point back at
  // them.
  for (auto& flow : table_.TakeAll()) {
    std::lock_guard lock(flow->stateMutex);
    flow->abandoned.clear();
  }
}

FlowId DecisionRunner::OpenFlow(const FlowInfo& info, IFlowPort* port, ConnectDecision* decision) {
  auto flow = std::make_shared<Flow>();
  {
    std::lock_guard lock(idMutex_);
    flow->id = nextFlowId_++;
    flow->cookie = cookies_();
  }
  flow->info = info;
  flow->port = port;
  ConnectDecision result = PassTo(*flow);
  try {
    if (info.processId != 0) flow->process = processes_->Find(info.processId);
    std::optional<std::uint32_t> uid = info.userId;
    if (flow->process && flow->process->uid) uid = flow->process->uid;
    if (uid) flow->userSid = UserSidText(*uid);
    table_.Add(flow);
    Write("flow-open " + Conn(*flow) + " dir=" + DirectionText(info.direction) +
          " pid=" + std::to_string(info.processId) + " user=" + Utf8Value(flow->userSid) +
          " remote=" + EndpointText(info.remoteAddress, info.remotePort) +
          " local=" + EndpointText(info.localAddress, info.localPort) +
          " image=" + Utf8Value(flow->process ? flow->process->imagePath : std::wstring()));

    FlowFacts facts;
    facts.direction = info.direction;
    facts.localPort = info.localPort;
    facts.remotePort = info.remotePort;
    facts.remoteAddress = info.remoteAddress;
    facts.hasProcess = info.processId != 0;
    facts.imagePath = flow->process ? flow->process->imagePath : std::wstring();
    facts.userSid = flow->userSid;
    facts.SetSignerSource([this, &flow] {
      return flow->process ? processes_->SignerOf(*flow->process) : std::wstring();
    });
    const PolicyVerdict verdict = policies_.Evaluate(facts);
    if (verdict.matched) {
      Write("match " + Conn(*flow) + " rule=" + Utf8Value(verdict.ruleName) + " action=" + ActionName(verdict.action));
    } else {
      Write("match " + Conn(*flow) + " none");
    }
    result = DecideConnect(flow, verdict);
  } catch (...) {
    // Out of memory on the way: the connection does not go through unseen.
    result = PassTo(*flow);
    result.verdict = ConnectDecision::Verdict::kReset;
    if (!table_.Find(flow->id)) table_.Add(flow);
  }

  FlowState state = FlowState::kOpen;
  std::string text;
  switch (result.verdict) {
    case ConnectDecision::Verdict::kReset:
      state = FlowState::kReset;
      text = "reset";
      break;
    case ConnectDecision::Verdict::kAbsorb:
      state = FlowState::kAbsorbed;
      text = "absorb";
      break;
    case ConnectDecision::Verdict::kConnect:
      state = result.redirected ? FlowState::kRedirected : FlowState::kOpen;
      text = std::string(result.redirected ? "redirect" : "connect") + " to=" +
             EndpointText(result.target, result.targetPort);
      break;
  }
  {
    std::lock_guard lock(flow->stateMutex);
    flow->state = state;
  }
  if (state != FlowState::kOpen) flow->needData.store(false);
  result.inspectData = flow->needData.load();
  Write("decision " + Conn(*flow) + " " + text + (flow->needData.load() ? " inspect" : ""));
  if (decision != nullptr) *decision = result;
  return flow->id;
}

ConnectDecision DecisionRunner::DecideConnect(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict) {
  if (!verdict.matched) return PassTo(*flow);
  switch (verdict.action) {
    case FW_ACTION_CALL_PLUGIN:
      if (auto slot = registrations_.FindPlugin(verdict.pluginId)) {
        flow->decisionSeconds = verdict.decisionSeconds;
        return AskPlugin(flow, slot);
      }
      Write("plugin " + Conn(*flow) + " not-registered");
      return AskPointProduct(flow, verdict);
    case FW_ACTION_ASK_POINT_PRODUCT:
      return AskPointProduct(flow, verdict);
    default:
      return FromConnectAction(*flow, verdict.action);
  }
}

ConnectDecision DecisionRunner::AskPlugin(const std::shared_ptr<Flow>& flow, const std::shared_ptr<PluginSlot>& slot) {
  {
    std::lock_guard lock(flow->stateMutex);
    flow->plugin = slot;
  }
  const FW_DIRECTION direction = flow->info.direction;
  if (direction == FW_DIRECTION_OUTBOUND) {
    EngineRequest request(RequestKind::kRedirect, direction, flow, journal_);
    {
      GateCall call(slot->gate);
      if (!call) return PassTo(*flow);
      Write("call " + Conn(*flow) + " RedirectOutboundConnect");
      const FWSTATUS status = slot->plugin->RedirectOutboundConnect(&request);
      Write("return " + Conn(*flow) + " RedirectOutboundConnect status=" + std::to_string(status));
    }
    const auto outcome = request.Finish();
    if (outcome.redirectAddress) {
      ConnectDecision decision = PassTo(*flow);
      decision.target = *outcome.redirectAddress;
      decision.targetPort = outcome.redirectPort;
      decision.redirected = true;
      return decision;
    }
    // Allowing here only means "not elsewhere"; a block decides at once.
    if (Blocks(outcome.action)) return FromConnectAction(*flow, outcome.action);
  }

  EngineRequest request(RequestKind::kConnect, direction, flow, journal_);
  {
    GateCall call(slot->gate);
    if (!call) return PassTo(*flow);
    const char* name = direction == FW_DIRECTION_INBOUND ? "ConnectInbound" : "ConnectOutbound";
    Write("call " + Conn(*flow) + " " + name);
    const FWSTATUS status = direction == FW_DIRECTION_INBOUND ? slot->plugin->ConnectInbound(&request)
                                                              : slot->plugin->ConnectOutbound(&request);
    Write("return " + Conn(*flow) + " " + name + " status=" + std::to_string(status));
  }
  const auto outcome = request.Finish();
  if (outcome.redirectAddress) {
    ConnectDecision decision = PassTo(*flow);
    decision.target = *outcome.redirectAddress;
    decision.targetPort = outcome.redirectPort;
    decision.redirected = true;
    return decision;
  }
  ConnectDecision decision = FromConnectAction(*flow, outcome.action);
  if (decision.verdict == ConnectDecision::Verdict::kConnect) flow->needData.store(outcome.needData);
  return decision;
}

ConnectDecision DecisionRunner::AskPointProduct(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict) {
  const auto slot = registrations_.FindNotify(verdict.owner);
  if (!slot) {
    Write("notify " + Conn(*flow) + " handler=none");
    return PassTo(*flow);
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(idMutex_);
    id = nextNotificationId_++;
  }
  NotificationObject object(id, *flow, verdict.action);
  {
    std::lock_guard lock(pendingMutex_);
    pendingNotifications_[id] = PendingNotification{verdict.owner, &object};
  }
  bool called = false;
  {
    GateCall call(slot->gate);
    if (call) {
      called = true;
      Write("call " + Conn(*flow) + " OnNotify id=" + std::to_string(id) + " action=" + ActionName(verdict.action));
      const FWSTATUS status = slot->handler->OnNotify(&object);
      Write("return " + Conn(*flow) + " OnNotify status=" + std::to_string(status));
    }
  }
  bool answered = false;
  FW_ACTION action = FW_ACTION_INVALID;
  {
    std::unique_lock lock(pendingMutex_);
    PendingNotification& entry = pendingNotifications_[id];
    if (called) {
      pendingChanged_.wait_for(lock, WaitFor(verdict.decisionSeconds),
                               [&] { return entry.answered || slot->gate.closed() || flow->closing.load(); });
    }
    answered = entry.answered;
    action = entry.action;
    pendingNotifications_.erase(id);
  }
  if (!called) return PassTo(*flow);
  if (!answered) {
    Write("timeout " + Conn(*flow) + " notification id=" + std::to_string(id));
    ConnectDecision decision = PassTo(*flow);
    decision.verdict = ConnectDecision::Verdict::kReset;
    return decision;
  }
  return FromConnectAction(*flow, action);
}

void DecisionRunner::OnData(FlowId id, FW_DIRECTION direction, std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  const auto flow = table_.Find(id);
  if (!flow) return;
  try {
    std::lock_guard order(flow->inspectMutex[DirectionIndex(direction)]);
    const FlowState state = flow->CurrentState();
    if (state == FlowState::kAbsorbed) {
      Write("apply " + Conn(*flow) + " dir=" + DirectionText(direction) + " absorb len=" + std::to_string(chunk.size()));
      return;
    }
    if (state != FlowState::kOpen && state != FlowState::kRedirected) return;
    FW_ACTION action = FW_ACTION_ALLOW;
    if (state == FlowState::kOpen && flow->needData.load() && flow->plugin) {
      action = InspectChunk(flow, direction, chunk);
    }
    Apply(flow, direction, action, chunk);
  } catch (...) {
    Reset(*flow, "failure");
  }
}

FW_ACTION DecisionRunner::InspectChunk(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction,
                                       std::span<const std::uint8_t> chunk) {
  const std::shared_ptr<PluginSlot>& slot = flow->plugin;
  auto request = std::make_shared<EngineRequest>(RequestKind::kData, direction, flow, journal_, chunk);
  {
    std::lock_guard lock(pendingMutex_);
    pendingRequests_[request.get()] = PendingRequest{flow->id, slot.get(), direction};
  }
  FWSTATUS status = FWSTATUS_SUCCESS;
  bool called = false;
  {
    GateCall call(slot->gate);
    if (call) {
      called = true;
      const char* name = direction == FW_DIRECTION_INBOUND ? "InspectInbound" : "InspectOutbound";
      Write("call " + Conn(*flow) + " " + name + " len=" + std::to_string(chunk.size()));
      status = direction == FW_DIRECTION_INBOUND ? slot->plugin->InspectInbound(request.get())
                                                 : slot->plugin->InspectOutbound(request.get());
      Write("return " + Conn(*flow) + " " + name + " status=" + std::to_string(status));
    }
  }
  bool decided = true;
  {
    std::unique_lock lock(pendingMutex_);
    PendingRequest& entry = pendingRequests_[request.get()];
    if (called && status == FWSTATUS_PENDING) {
      pendingChanged_.wait_for(lock, WaitFor(flow->decisionSeconds),
                               [&] { return entry.completed || slot->gate.closed() || flow->closing.load(); });
      decided = entry.completed;
    }
    pendingRequests_.erase(request.get());
  }
  const auto outcome = request->Finish();
  if (!called) return FW_ACTION_ALLOW;
  if (!decided) {
    Write("timeout " + Conn(*flow) + " dir=" + DirectionText(direction));
    std::lock_guard lock(flow->stateMutex);
    flow->abandoned.push_back(request);
    return FW_ACTION_BLOCK_AND_RESET_CONNECTION;
  }
  return outcome.action == FW_ACTION_INVALID ? FW_ACTION_ALLOW : outcome.action;
}

void DecisionRunner::Apply(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction, FW_ACTION action,
                           std::span<const std::uint8_t> chunk) {
  const std::string where = Conn(*flow) + " dir=" + DirectionText(direction);
  const std::string length = " len=" + std::to_string(chunk.size());
  switch (action) {
    case FW_ACTION_ABSORB:
    case FW_ACTION_BLOCK_PACKET:
      Write("apply " + where + " absorb" + length);
      return;
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case FW_ACTION_BLOCK_HOST:
      Write("apply " + where + " reset" + length);
      Reset(*flow, "action");
      return;
    default:
      Write("apply " + where + " allow" + length);
      Deliver(*flow, direction, chunk.data(), chunk.size());
      return;
  }
}

bool DecisionRunner::Deliver(Flow& flow, FW_DIRECTION direction, const std::uint8_t* data, std::size_t length) {
  std::lock_guard lock(flow.deliverMutex[DirectionIndex(direction)]);
  const FlowState state = flow.CurrentState();
  const bool carries = state == FlowState::kOpen || state == FlowState::kRedirected ||
                       (state == FlowState::kAbsorbed && direction == FW_DIRECTION_INBOUND);
  if (!carries) return false;
  flow.port->Deliver(direction, data, length);
  return true;
}

void DecisionRunner::Reset(Flow& flow, const char* why) {
  std::lock_guard lock(flow.stateMutex);
  if (flow.state != FlowState::kOpen && flow.state != FlowState::kRedirected && flow.state != FlowState::kAbsorbed) {
    return;
  }
  flow.state = FlowState::kReset;
  flow.port->Reset();
  Write("reset " + Conn(flow) + " why=" + why);
}

void DecisionRunner::OnEndOfStream(FlowId id, FW_DIRECTION direction) {
  const auto flow = table_.Find(id);
  if (!flow) return;
  std::lock_guard order(flow->inspectMutex[DirectionIndex(direction)]);
  std::lock_guard lock(flow->deliverMutex[DirectionIndex(direction)]);
  const FlowState state = flow->CurrentState();
  const bool carries = state == FlowState::kOpen || state == FlowState::kRedirected ||
                       (state == FlowState::kAbsorbed && direction == FW_DIRECTION_INBOUND);
  if (!carries) return;
  flow->port->ShutdownWrite(direction);
  try {
    Write("eof " + Conn(*flow) + " dir=" + DirectionText(direction));
  } catch (...) {
  }
}

void DecisionRunner::CloseFlow(FlowId id) {
  const auto flow = table_.Remove(id);
  if (!flow) return;
  flow->closing.store(true);
  WakeWaiters();
  {
    // Waits for the chunks being decided; then nothing reaches the port.
    std::scoped_lock order(flow->inspectMutex[0], flow->inspectMutex[1]);
    {
      std::lock_guard lock(flow->stateMutex);
      flow->state = FlowState::kClosed;
    }
    std::scoped_lock drain(flow->deliverMutex[0], flow->deliverMutex[1]);
  }
  try {
    Write("flow-close " + Conn(*flow));
  } catch (...) {
  }
  std::shared_ptr<PluginSlot> slot;
  {
    std::lock_guard lock(flow->stateMutex);
    slot = flow->plugin;
  }
  if (slot) {
    GateCall call(slot->gate);
    if (call) {
      try {
        Write("call " + Conn(*flow) + " ConnectionClosed");
        ConnectionView view(*flow);
        slot->plugin->ConnectionClosed(&view);
      } catch (...) {
        // A plug-in must not throw; the flow is gone either way.
      }
    }
  }
  std::lock_guard lock(flow->stateMutex);
  flow->abandoned.clear();
}

FWSTATUS DecisionRunner::Complete(const PluginSlot* slot, IRequest* request, FW_DIRECTION direction) {
  FlowId flowId = 0;
  FWSTATUS status = FWSTATUS_SUCCESS;
  {
    std::lock_guard lock(pendingMutex_);
    const auto it = pendingRequests_.find(request);
    if (it == pendingRequests_.end() || it->second.slot != slot || it->second.direction != direction ||
        it->second.completed) {
      status = FWSTATUS_NOT_FOUND;
    } else {
      it->second.completed = true;
      flowId = it->second.flow;
      pendingChanged_.notify_all();
    }
  }
  // A refused completion names no connection: the request may be long gone.
  Write("completed " + (status == FWSTATUS_SUCCESS ? "conn=" + std::to_string(flowId) + " " : std::string()) +
        "dir=" + DirectionText(direction) + (status == FWSTATUS_SUCCESS ? "" : " status=" + std::to_string(status)));
  return status;
}

FWSTATUS DecisionRunner::Inject(const PluginSlot* slot, const FW_INJECTION_ENDPOINT& endpoint, FW_DIRECTION direction,
                                const std::uint8_t* data, std::uint64_t length) {
  FWSTATUS status = FWSTATUS_SUCCESS;
  const auto flow = table_.Find(endpoint.flowId);
  if ((data == nullptr && length > 0) || length > IStreamInspectSink::kMaxInjectionBytes) {
    status = FWSTATUS_INVALID_PARAMETER;
  } else if (!flow || flow->cookie != endpoint.flowCookie || flow->info.localPort != endpoint.localPort ||
             flow->info.remotePort != endpoint.remotePort || endpoint.protocol != FW_PROTOCOL_TCP) {
    status = FWSTATUS_NOT_FOUND;
  } else {
    std::lock_guard lock(flow->stateMutex);
    if (flow->plugin.get() != slot) status = FWSTATUS_NOT_FOUND;
  }
  if (status == FWSTATUS_SUCCESS && length > 0 &&
      !Deliver(*flow, direction, data, static_cast<std::size_t>(length))) {
    status = FWSTATUS_INVALID_STATE;
  }
  Write("inject conn=" + std::to_string(endpoint.flowId) + " dir=" + DirectionText(direction) +
        " len=" + std::to_string(length) + " status=" + std::to_string(status));
  return status;
}

FWSTATUS DecisionRunner::EndInbound(const PluginSlot* slot, const FW_INJECTION_ENDPOINT& endpoint) {
  FWSTATUS status = FWSTATUS_SUCCESS;
  const auto flow = table_.Find(endpoint.flowId);
  if (!flow || flow->cookie != endpoint.flowCookie || flow->info.localPort != endpoint.localPort ||
      flow->info.remotePort != endpoint.remotePort || endpoint.protocol != FW_PROTOCOL_TCP) {
    status = FWSTATUS_NOT_FOUND;
  } else {
    std::lock_guard lock(flow->stateMutex);
    if (flow->plugin.get() != slot) status = FWSTATUS_NOT_FOUND;
  }
  if (status == FWSTATUS_SUCCESS) {
    // Under the inbound delivery lock, so it comes after every delivery
    // before it and before none after it.
    std::lock_guard lock(flow->deliverMutex[DirectionIndex(FW_DIRECTION_INBOUND)]);
    const FlowState state = flow->CurrentState();
    if (state == FlowState::kOpen || state == FlowState::kRedirected || state == FlowState::kAbsorbed) {
      flow->port->ShutdownWrite(FW_DIRECTION_INBOUND);
    } else {
      status = FWSTATUS_INVALID_STATE;
    }
  }
  Write("end conn=" + std::to_string(endpoint.flowId) + " dir=" + DirectionText(FW_DIRECTION_INBOUND) +
        " status=" + std::to_string(status));
  return status;
}

FWSTATUS DecisionRunner::Answer(const GUID& owner, std::uint64_t notificationId, FW_ACTION action) {
  FWSTATUS status = FWSTATUS_SUCCESS;
  if (!IsFinalAction(action)) {
    status = FWSTATUS_INVALID_PARAMETER;
  } else {
    std::lock_guard lock(pendingMutex_);
    const auto it = pendingNotifications_.find(notificationId);
    if (it == pendingNotifications_.end() || !(it->second.owner == owner) || it->second.answered) {
      status = FWSTATUS_NOT_FOUND;
    } else {
      it->second.answered = true;
      it->second.action = action;
      it->second.object->MarkAnswered();
      pendingChanged_.notify_all();
    }
  }
  Write("answer id=" + std::to_string(notificationId) + " " + ActionName(action) + " status=" + std::to_string(status));
  return status;
}

void DecisionRunner::WakeWaiters() {
  std::lock_guard lock(pendingMutex_);
  pendingChanged_.notify_all();
}

std::chrono::milliseconds DecisionRunner::WaitFor(std::uint32_t ruleSeconds) const {
  if (ruleSeconds == 0) return decisionWait_;
  const std::chrono::milliseconds rule = std::chrono::seconds(ruleSeconds);
  return rule < decisionWait_ ? rule : decisionWait_;
}

}  // namespace platform::nrvfire
