#include "platform/nrvfire/engine/decision_runner.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "platform/nrvfire/engine/policy_model.h"
#include "platform/nrvfire/fw_sink.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {

using namespace NrvFire;

namespace {

std::string Utf8Value(const std::wstring& text) { return JournalValue(platform::text::WideToUtf8(text)); }

FlowVerdict PassTo(const Flow& flow) {
  FlowVerdict verdict;
  verdict.target = flow.info.remoteAddress;
  verdict.targetPort = flow.info.remotePort;
  return verdict;
}

// What an action set on a connect request makes of the connection.
FlowVerdict FromConnectAction(const Flow& flow, FW_ACTION action) {
  FlowVerdict verdict = PassTo(flow);
  switch (action) {
    case FW_ACTION_ABSORB:
    case FW_ACTION_BLOCK_PACKET:
      verdict.kind = FlowVerdict::Kind::kAbsorb;
      break;
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case FW_ACTION_BLOCK_HOST:
      verdict.kind = FlowVerdict::Kind::kReset;
      break;
    default:
      break;
  }
  return verdict;
}

bool Blocks(FW_ACTION action) {
  return action == FW_ACTION_ABSORB || action == FW_ACTION_BLOCK_PACKET ||
         action == FW_ACTION_BLOCK_AND_RESET_CONNECTION || action == FW_ACTION_BLOCK_HOST;
}

}  // namespace

DecisionRunner::DecisionRunner(Journal& journal, PolicyStore& policies, Registrations& registrations,
                               std::shared_ptr<IProcessDirectory> processes, std::chrono::milliseconds decisionWait,
                               bool failClosed)
    : m_journal(journal), m_policies(policies), m_registrations(registrations), m_processes(std::move(processes)),
      m_decisionWait(decisionWait), m_failClosed(failClosed), m_cookies(std::random_device{}()) {}

DecisionRunner::~DecisionRunner() {
  // Flows a source never closed: their abandoned requests point back at
  // them.
  for (auto& flow : m_table.TakeAll()) {
    DropHeld(*flow);
    std::lock_guard lock(flow->stateMutex);
    flow->abandoned.clear();
  }
}

FlowId DecisionRunner::OpenFlow(const FlowInfo& info, IFlowPort* port, FlowVerdict* verdictOut) {
  return Open(info, port, verdictOut, false);
}

FlowId DecisionRunner::OpenFlowWithoutWaiting(const FlowInfo& info, IFlowPort* port, FlowVerdict* verdictOut) {
  return Open(info, port, verdictOut, true);
}

bool DecisionRunner::DecidesWithoutWaiting(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict) {
  if (!verdict.matched) return true;
  switch (verdict.action) {
    case FW_ACTION_CALL_PLUGIN: {
      const auto slot = m_registrations.FindPlugin(verdict.pluginId);
      if (!slot) return false;  // the point product is asked, and waited for
      EngineRequest request(RequestKind::kConnect, flow->info.direction, flow, m_journal);
      request.CalledFrom(false);
      GateCall call(slot->gate);
      if (!call) return false;
      const bool quick = slot->plugin->DecidesConnectWithoutWaiting(&request);
      request.Finish();
      return quick;
    }
    case FW_ACTION_ASK_POINT_PRODUCT:
      return false;
    default:
      return true;
  }
}

FlowId DecisionRunner::Open(const FlowInfo& info, IFlowPort* port, FlowVerdict* verdictOut, bool onLoop) {
  auto flow = std::make_shared<Flow>();
  flow->info = info;
  flow->port = port;
  FlowVerdict result = PassTo(*flow);
  try {
    if (info.process && info.process->pid == info.processId) {
      flow->process = info.process;
    } else if (info.processId != 0) {
      flow->process = m_processes->Find(info.processId);
    }
    std::optional<std::uint32_t> uid = info.userId;
    if (flow->process && flow->process->uid) uid = flow->process->uid;
    if (uid) flow->userSid = UserSidText(*uid);

    FlowFacts facts;
    facts.direction = info.direction;
    facts.localPort = info.localPort;
    facts.remotePort = info.remotePort;
    facts.remoteAddress = info.remoteAddress;
    facts.hasProcess = info.processId != 0;
    facts.imagePath = flow->process ? flow->process->imagePath : std::wstring();
    facts.userSid = flow->userSid;
    // On the loop a signature is never checked: a rule that needs a signer
    // not learnt yet sends the open where it may wait.
    bool signerUnknown = false;
    facts.SetSignerSource([this, &flow, onLoop, &signerUnknown] {
      if (!flow->process) return std::wstring();
      if (!onLoop) return m_processes->SignerOf(*flow->process);
      std::optional<std::wstring> known = m_processes->KnownSignerOf(*flow->process);
      if (!known) signerUnknown = true;
      return known.value_or(std::wstring());
    });
    const PolicyVerdict verdict = m_policies.Evaluate(facts);
    // Declined before anything is registered or written: the open that
    // may wait starts afresh.
    if (onLoop && (signerUnknown || !DecidesWithoutWaiting(flow, verdict))) return 0;
    {
      std::lock_guard lock(m_idMutex);
      flow->id = m_nextFlowId++;
      flow->cookie = m_cookies();
    }
    m_table.Add(flow);
    if (m_journal.enabled()) {
      Note("flow-open conn=", flow->id, " dir=", info.direction, " pid=", info.processId,
           " user=", Utf8Value(flow->userSid), " remote=", EndpointText(info.remoteAddress, info.remotePort),
           " local=", EndpointText(info.localAddress, info.localPort),
           " image=", Utf8Value(flow->process ? flow->process->imagePath : std::wstring()));
      if (verdict.matched) {
        Note("match conn=", flow->id, " rule=", Utf8Value(verdict.ruleName), " action=", verdict.action);
      } else {
        Note("match conn=", flow->id, " none");
      }
    }
    result = DecideConnect(flow, verdict, onLoop);
  } catch (...) {
    if (onLoop && flow->id == 0) return 0;
    // Out of memory on the way: the connection does not go through unseen.
    result = PassTo(*flow);
    result.kind = FlowVerdict::Kind::kReset;
    if (flow->id == 0) {
      std::lock_guard lock(m_idMutex);
      flow->id = m_nextFlowId++;
      flow->cookie = m_cookies();
    }
    if (!m_table.Find(flow->id)) m_table.Add(flow);
  }
  if (result.kind == FlowVerdict::Kind::kPending) {
    if (m_journal.enabled()) Note("decision conn=", flow->id, " pending");
    if (verdictOut != nullptr) *verdictOut = result;
    return flow->id;
  }
  Conclude(*flow, result, verdictOut);
  return flow->id;
}

void DecisionRunner::Conclude(Flow& flow, FlowVerdict result, FlowVerdict* verdictOut) {
  FlowState state = FlowState::kOpen;
  switch (result.kind) {
    case FlowVerdict::Kind::kReset:
    case FlowVerdict::Kind::kPending:
      state = FlowState::kReset;
      result.kind = FlowVerdict::Kind::kReset;
      break;
    case FlowVerdict::Kind::kAbsorb:
      state = FlowState::kAbsorbed;
      break;
    case FlowVerdict::Kind::kConnect:
      state = result.redirected ? FlowState::kRedirected : FlowState::kOpen;
      break;
  }
  {
    std::lock_guard lock(flow.stateMutex);
    flow.state = state;
  }
  if (state != FlowState::kOpen) flow.needData.store(false);
  result.inspectData = flow.needData.load();
  if (m_journal.enabled()) {
    const char* inspect = result.inspectData ? " inspect" : "";
    switch (result.kind) {
      case FlowVerdict::Kind::kReset:
      case FlowVerdict::Kind::kPending:
        Note("decision conn=", flow.id, " reset", inspect);
        break;
      case FlowVerdict::Kind::kAbsorb:
        Note("decision conn=", flow.id, " absorb", inspect);
        break;
      case FlowVerdict::Kind::kConnect:
        Note("decision conn=", flow.id, result.redirected ? " redirect" : " connect",
             " to=", EndpointText(result.target, result.targetPort), inspect);
        break;
    }
  }
  if (verdictOut != nullptr) *verdictOut = result;
}

FlowVerdict DecisionRunner::Undecided(const Flow& flow, const char* why) {
  if (!m_failClosed) return PassTo(flow);
  Note("undecided conn=", flow.id, " why=", why);
  FlowVerdict verdict = PassTo(flow);
  verdict.kind = FlowVerdict::Kind::kReset;
  return verdict;
}

FlowVerdict DecisionRunner::DecideConnect(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict,
                                          bool onLoop) {
  if (!verdict.matched) {
    // No policy at all: the point product has not stored its rules yet, or
    // has deleted them on its way out, while its sources still catch
    // connections.
    if (m_failClosed && m_policies.List(FW_POLICY_TYPE_STREAM).empty()) return Undecided(*flow, "no-policy");
    return PassTo(*flow);
  }
  switch (verdict.action) {
    case FW_ACTION_CALL_PLUGIN:
      if (auto slot = m_registrations.FindPlugin(verdict.pluginId)) {
        flow->decisionSeconds = verdict.decisionSeconds;
        return AskPlugin(flow, slot, onLoop);
      }
      Note("plugin conn=", flow->id, " not-registered");
      return AskPointProduct(flow, verdict);
    case FW_ACTION_ASK_POINT_PRODUCT:
      return AskPointProduct(flow, verdict);
    default:
      return FromConnectAction(*flow, verdict.action);
  }
}

FlowVerdict DecisionRunner::AskPlugin(const std::shared_ptr<Flow>& flow, const std::shared_ptr<PluginSlot>& slot,
                                      bool onLoop) {
  {
    std::lock_guard lock(flow->stateMutex);
    flow->plugin = slot;
  }
  const FW_DIRECTION direction = flow->info.direction;
  if (direction == FW_DIRECTION_OUTBOUND) {
    EngineRequest request(RequestKind::kRedirect, direction, flow, m_journal);
    request.CalledFrom(!onLoop);
    {
      GateCall call(slot->gate);
      if (!call) return Undecided(*flow, "plugin-stopping");
      Note("call conn=", flow->id, " RedirectOutboundConnect");
      const FWSTATUS status = slot->plugin->RedirectOutboundConnect(&request);
      Note("return conn=", flow->id, " RedirectOutboundConnect status=", status);
    }
    const auto outcome = request.Finish();
    if (m_failClosed && slot->gate.closed()) return Undecided(*flow, "plugin-stopping");
    if (outcome.redirectAddress) {
      FlowVerdict verdict = PassTo(*flow);
      verdict.target = *outcome.redirectAddress;
      verdict.targetPort = outcome.redirectPort;
      verdict.redirected = true;
      return verdict;
    }
    // Allowing here only means "not elsewhere"; a block decides at once.
    if (Blocks(outcome.action)) return FromConnectAction(*flow, outcome.action);
  }

  const auto request = std::make_shared<EngineRequest>(RequestKind::kConnect, direction, flow, m_journal);
  request->CalledFrom(!onLoop);
  // Listed before the call: the completion may come from another thread
  // before the callback returns.
  {
    std::lock_guard lock(m_pendingMutex);
    m_pendingConnects[request.get()] = PendingConnect{flow, request, slot, !onLoop};
  }
  FWSTATUS status = FWSTATUS_SUCCESS;
  {
    GateCall call(slot->gate);
    if (!call) {
      std::lock_guard lock(m_pendingMutex);
      m_pendingConnects.erase(request.get());
      return Undecided(*flow, "plugin-stopping");
    }
    const char* name = direction == FW_DIRECTION_INBOUND ? "ConnectInbound" : "ConnectOutbound";
    Note("call conn=", flow->id, " ", name);
    status = direction == FW_DIRECTION_INBOUND ? slot->plugin->ConnectInbound(request.get())
                                               : slot->plugin->ConnectOutbound(request.get());
    Note("return conn=", flow->id, " ", name, " status=", status);
  }
  bool answered = true;
  {
    std::unique_lock lock(m_pendingMutex);
    // The element stays where it is while others come and go; an iterator
    // might not.
    PendingConnect& entry = m_pendingConnects.at(request.get());
    if (status == FWSTATUS_PENDING && !entry.completed && !slot->gate.closed()) {
      entry.inCall = false;
      // On the loop the answer comes back as an event (PostConnectFinish).
      if (onLoop) {
        // Bounded like every decision: the flow's timer gives up on it.
        flow->connectDeadline = std::chrono::steady_clock::now() + WaitFor(flow->decisionSeconds);
        Rearm(*flow);
        FlowVerdict later = PassTo(*flow);
        later.kind = FlowVerdict::Kind::kPending;
        return later;
      }
      m_pendingChanged.wait_for(lock, WaitFor(flow->decisionSeconds), [&] {
        return entry.completed || slot->gate.closed() || flow->closing.load();
      });
      answered = entry.completed;
    }
    m_pendingConnects.erase(request.get());
  }
  if (!answered) {
    // The plug-in may still hold the request: it stays valid until the
    // flow's close.
    {
      std::lock_guard lock(flow->stateMutex);
      flow->abandoned.push_back(request);
    }
    Note("timeout conn=", flow->id, " connect");
    if (m_failClosed && slot->gate.closed()) return Undecided(*flow, "plugin-stopping");
    FlowVerdict reset = PassTo(*flow);
    reset.kind = FlowVerdict::Kind::kReset;
    return reset;
  }
  return ConnectVerdict(flow, *slot, *request);
}

FlowVerdict DecisionRunner::ConnectVerdict(const std::shared_ptr<Flow>& flow, const PluginSlot& slot,
                                           EngineRequest& request) {
  const auto outcome = request.Finish();
  // An answer given while the plug-in was being unregistered may rest on a
  // decision it could no longer make (its questions cancelled).
  if (m_failClosed && slot.gate.closed()) return Undecided(*flow, "plugin-stopping");
  if (outcome.redirectAddress) {
    FlowVerdict verdict = PassTo(*flow);
    verdict.target = *outcome.redirectAddress;
    verdict.targetPort = outcome.redirectPort;
    verdict.redirected = true;
    return verdict;
  }
  FlowVerdict verdict = FromConnectAction(*flow, outcome.action);
  if (verdict.kind == FlowVerdict::Kind::kConnect) flow->needData.store(outcome.needData);
  return verdict;
}

FlowVerdict DecisionRunner::AskPointProduct(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict) {
  const auto slot = m_registrations.FindNotify(verdict.owner);
  if (!slot) {
    Note("notify conn=", flow->id, " handler=none");
    return Undecided(*flow, "no-handler");
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(m_idMutex);
    id = m_nextNotificationId++;
  }
  NotificationObject object(id, *flow, verdict.action);
  {
    std::lock_guard lock(m_pendingMutex);
    m_pendingNotifications[id] = PendingNotification{verdict.owner, &object};
  }
  bool called = false;
  {
    GateCall call(slot->gate);
    if (call) {
      called = true;
      Note("call conn=", flow->id, " OnNotify id=", id, " action=", verdict.action);
      const FWSTATUS status = slot->handler->OnNotify(&object);
      Note("return conn=", flow->id, " OnNotify status=", status);
    }
  }
  bool answered = false;
  FW_ACTION action = FW_ACTION_INVALID;
  {
    std::unique_lock lock(m_pendingMutex);
    PendingNotification& entry = m_pendingNotifications[id];
    if (called) {
      m_pendingChanged.wait_for(lock, WaitFor(verdict.decisionSeconds),
                               [&] { return entry.answered || slot->gate.closed() || flow->closing.load(); });
    }
    answered = entry.answered;
    action = entry.action;
    m_pendingNotifications.erase(id);
  }
  if (!called) return Undecided(*flow, "handler-stopping");
  if (!answered) {
    Note("timeout conn=", flow->id, " notification id=", id);
    FlowVerdict reset = PassTo(*flow);
    reset.kind = FlowVerdict::Kind::kReset;
    return reset;
  }
  return FromConnectAction(*flow, action);
}

ChunkFate DecisionRunner::OnData(FlowId id, FW_DIRECTION direction, std::string chunk) {
  if (chunk.empty()) return ChunkFate::kDone;
  const auto flow = m_table.Find(id);
  if (!flow) return ChunkFate::kDone;
  Flow::Lane& lane = flow->LaneOf(direction);
  try {
    if (lane.pending || !lane.queued.empty()) {
      lane.queued.push_back(Flow::Lane::Queued{false, std::move(chunk)});
      lane.held = true;
      return ChunkFate::kHeld;
    }
    bool messageEnd = false;
    const ChunkFate fate = Decide(flow, direction, std::move(chunk), &messageEnd);
    if (fate == ChunkFate::kHeld) lane.held = true;
    if (messageEnd) flow->port->MessageEnds(direction);
    return fate;
  } catch (...) {
    Reset(*flow, "failure");
    return lane.held ? ChunkFate::kHeld : ChunkFate::kDone;
  }
}

ChunkFate DecisionRunner::Decide(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction, std::string chunk,
                                 bool* messageEnd) {
  const FlowState state = flow->CurrentState();
  if (state == FlowState::kAbsorbed) {
    Note("apply conn=", flow->id, " dir=", direction, " absorb len=", chunk.size());
    return ChunkFate::kDone;
  }
  if (state != FlowState::kOpen && state != FlowState::kRedirected) return ChunkFate::kDone;
  Flow::Lane& lane = flow->LaneOf(direction);
  if (lane.passing > 0) {
    // Bytes the plug-in let through go on unasked; what follows them in the
    // same chunk is put to it.
    const std::uint64_t passed = std::min<std::uint64_t>(lane.passing, chunk.size());
    lane.passing -= passed;
    if (passed == chunk.size()) {
      Apply(flow, direction, FW_ACTION_ALLOW, std::move(chunk));
      return ChunkFate::kDone;
    }
    Apply(flow, direction, FW_ACTION_ALLOW, chunk.substr(0, static_cast<std::size_t>(passed)));
    chunk.erase(0, static_cast<std::size_t>(passed));
  }
  FW_ACTION action = FW_ACTION_ALLOW;
  std::uint64_t passNext = 0;
  bool marked = false;
  if (state == FlowState::kOpen && flow->needData.load() && flow->plugin) {
    const bool decided = InspectChunk(flow, direction, chunk, &action, &passNext, &marked);
    if (messageEnd != nullptr) *messageEnd = marked;
    if (!decided) return ChunkFate::kHeld;
  }
  Apply(flow, direction, action, std::move(chunk));
  if (passNext > 0 && action == FW_ACTION_ALLOW) StartPass(*flow, direction, passNext);
  return ChunkFate::kDone;
}

void DecisionRunner::StartPass(Flow& flow, FW_DIRECTION direction, std::uint64_t count) {
  flow.LaneOf(direction).passing = count;
  HandOverPass(flow, direction);
}

void DecisionRunner::HandOverPass(Flow& flow, FW_DIRECTION direction) {
  Flow::Lane& lane = flow.LaneOf(direction);
  if (lane.passing == 0 || lane.pending || !lane.queued.empty()) return;
  const FlowState state = flow.CurrentState();
  if (state != FlowState::kOpen) return;
  if (flow.port->PassNext(direction, lane.passing)) {
    Note("pass conn=", flow.id, " dir=", direction, " len=", lane.passing);
    lane.passing = 0;
  }
}

bool DecisionRunner::InspectChunk(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction, std::string& chunk,
                                  FW_ACTION* action, std::uint64_t* passNext, bool* messageEnd) {
  const std::shared_ptr<PluginSlot>& slot = flow->plugin;
  const std::size_t length = chunk.size();
  // The request keeps the chunk: the plug-in may read it until it completes.
  auto request = std::make_shared<EngineRequest>(direction, flow, m_journal, std::move(chunk));
  PendingShard& shard = ShardOf(request.get());
  {
    std::lock_guard lock(shard.mutex);
    shard.requests[request.get()] = PendingRequest{flow, slot.get(), direction};
  }
  FWSTATUS status = FWSTATUS_SUCCESS;
  bool called = false;
  *messageEnd = false;
  {
    GateCall call(slot->gate);
    if (call) {
      called = true;
      const char* name = direction == FW_DIRECTION_INBOUND ? "InspectInbound" : "InspectOutbound";
      Note("call conn=", flow->id, " ", name, " len=", length);
      request->EnterCallback();
      status = direction == FW_DIRECTION_INBOUND ? slot->plugin->InspectInbound(request.get())
                                                 : slot->plugin->InspectOutbound(request.get());
      *messageEnd = request->LeaveCallback();
      Note("return conn=", flow->id, " ", name, " status=", status);
    }
  }
  bool completed = false;
  {
    std::lock_guard lock(shard.mutex);
    const auto it = shard.requests.find(request.get());
    completed = it->second.completed;
    // A completion that came before the return applies here and now; a
    // plug-in on its way out decides nothing more.
    if (called && status == FWSTATUS_PENDING && !completed && !slot->gate.closed()) {
      it->second.inCall = false;
    } else {
      shard.requests.erase(it);
    }
  }
  if (called && status == FWSTATUS_PENDING && !completed && !slot->gate.closed()) {
    Flow::Lane& lane = flow->LaneOf(direction);
    lane.pending = std::move(request);
    lane.deadline = std::chrono::steady_clock::now() + WaitFor(flow->decisionSeconds);
    Rearm(*flow);
    return false;
  }
  const bool undecided = called && status == FWSTATUS_PENDING && !completed;
  *action = ActionOf(flow, direction, request, called, undecided, passNext);
  if (!undecided) chunk = request->TakeChunk();
  return true;
}

FW_ACTION DecisionRunner::ActionOf(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction,
                                   const std::shared_ptr<EngineRequest>& request, bool called, bool undecided,
                                   std::uint64_t* passNext) {
  const auto outcome = request->Finish();
  *passNext = 0;
  if (m_failClosed && flow->plugin->gate.closed()) {
    Note("undecided conn=", flow->id, " dir=", direction, " why=plugin-stopping");
    if (undecided) {
      std::lock_guard lock(flow->stateMutex);
      flow->abandoned.push_back(request);
    }
    return FW_ACTION_BLOCK_AND_RESET_CONNECTION;
  }
  if (!called) return FW_ACTION_ALLOW;
  if (undecided) {
    Note("timeout conn=", flow->id, " dir=", direction);
    std::lock_guard lock(flow->stateMutex);
    flow->abandoned.push_back(request);
    return FW_ACTION_BLOCK_AND_RESET_CONNECTION;
  }
  const FW_ACTION action = outcome.action == FW_ACTION_INVALID ? FW_ACTION_ALLOW : outcome.action;
  if (action == FW_ACTION_ALLOW) *passNext = outcome.passNext;
  return action;
}

void DecisionRunner::FinishPending(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction) {
  Flow::Lane& lane = flow->LaneOf(direction);
  if (!lane.pending || flow->CurrentState() == FlowState::kClosed) return;
  const bool expired = std::chrono::steady_clock::now() >= lane.deadline;
  bool completed = false;
  {
    PendingShard& shard = ShardOf(lane.pending.get());
    std::lock_guard lock(shard.mutex);
    const auto it = shard.requests.find(lane.pending.get());
    if (it != shard.requests.end()) {
      completed = it->second.completed;
      it->second.woken = false;
      if (!completed && !expired && !flow->plugin->gate.closed()) return;
      shard.requests.erase(it);
    }
  }
  std::shared_ptr<EngineRequest> request = std::move(lane.pending);
  lane.deadline = std::chrono::steady_clock::time_point::max();
  std::uint64_t passNext = 0;
  const FW_ACTION action = ActionOf(flow, direction, request, true, !completed, &passNext);
  // An abandoned request keeps its chunk: the plug-in may still read it.
  std::string chunk = completed ? request->TakeChunk() : std::string();
  try {
    Apply(flow, direction, action, std::move(chunk));
    if (passNext > 0 && action == FW_ACTION_ALLOW) flow->LaneOf(direction).passing = passNext;
  } catch (...) {
    Reset(*flow, "failure");
  }
  FeedQueued(flow, direction);
  Rearm(*flow);
}

void DecisionRunner::FeedQueued(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction) {
  Flow::Lane& lane = flow->LaneOf(direction);
  while (!lane.pending && !lane.queued.empty()) {
    Flow::Lane::Queued next = std::move(lane.queued.front());
    lane.queued.erase(lane.queued.begin());
    if (next.end) {
      EndStream(*flow, direction);
      continue;
    }
    try {
      Decide(flow, direction, std::move(next.chunk));
    } catch (...) {
      Reset(*flow, "failure");
    }
  }
  // Before the source reads the direction again.
  HandOverPass(*flow, direction);
  if (!lane.pending && lane.held) {
    lane.held = false;
    flow->port->Release(direction);
  }
}

void DecisionRunner::Rearm(Flow& flow) {
  auto next = flow.connectDeadline;
  for (const Flow::Lane* lane : {&flow.lanes[0], &flow.lanes[1]}) {
    if (lane->pending && lane->deadline < next) next = lane->deadline;
  }
  if (next == flow.timer) return;
  flow.timer = next;
  flow.port->SetTimer(next);
}

void DecisionRunner::OnTimer(FlowId id) {
  const auto flow = m_table.Find(id);
  if (!flow) return;
  // Whatever the timer was armed for, it is no longer; Rearm arms the next.
  flow->timer = std::chrono::steady_clock::time_point::max();
  const auto now = std::chrono::steady_clock::now();
  if (now >= flow->connectDeadline) {
    flow->connectDeadline = std::chrono::steady_clock::time_point::max();
    GiveUpConnect(flow);
  }
  for (const FW_DIRECTION direction : {FW_DIRECTION_OUTBOUND, FW_DIRECTION_INBOUND}) {
    const Flow::Lane& lane = flow->LaneOf(direction);
    if (lane.pending && now >= lane.deadline) FinishPending(flow, direction);
  }
  if (flow->CurrentState() != FlowState::kClosed) Rearm(*flow);
}

void DecisionRunner::PostFinish(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction) {
  // Called under the request's shard lock, which CloseFlow takes before
  // the flow's port goes: the port is still there.
  flow->port->Post([this, flow, direction] { FinishPending(flow, direction); });
}

void DecisionRunner::Apply(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction, FW_ACTION action,
                           std::string chunk) {
  switch (action) {
    case FW_ACTION_ABSORB:
    case FW_ACTION_BLOCK_PACKET:
      Note("apply conn=", flow->id, " dir=", direction, " absorb len=", chunk.size());
      return;
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case FW_ACTION_BLOCK_HOST:
      Note("apply conn=", flow->id, " dir=", direction, " reset len=", chunk.size());
      Reset(*flow, "action");
      return;
    default:
      Note("apply conn=", flow->id, " dir=", direction, " allow len=", chunk.size());
      // The source's own buffer goes on, uncopied.
      Deliver(*flow, direction, std::move(chunk));
      return;
  }
}

bool DecisionRunner::Deliver(Flow& flow, FW_DIRECTION direction, std::string bytes) {
  std::lock_guard lock(flow.LaneOf(direction).deliverMutex);
  const FlowState state = flow.CurrentState();
  const bool carries = state == FlowState::kOpen || state == FlowState::kRedirected ||
                       (state == FlowState::kAbsorbed && direction == FW_DIRECTION_INBOUND);
  if (!carries) return false;
  flow.port->Deliver(direction, std::move(bytes));
  return true;
}

void DecisionRunner::Reset(Flow& flow, const char* why) {
  {
    std::lock_guard lock(flow.stateMutex);
    if (flow.state != FlowState::kOpen && flow.state != FlowState::kRedirected &&
        flow.state != FlowState::kAbsorbed) {
      return;
    }
    flow.state = FlowState::kReset;
  }
  // Outside the lock: the deliveries that check the state are done with it.
  flow.port->Reset();
  // What was held dies with the connection: a completion of it now is
  // refused like one after the close.
  DropHeld(flow);
  Note("reset conn=", flow.id, " why=", why);
}

void DecisionRunner::OnEndOfStream(FlowId id, FW_DIRECTION direction) {
  const auto flow = m_table.Find(id);
  if (!flow) return;
  Flow::Lane& lane = flow->LaneOf(direction);
  if (lane.pending || !lane.queued.empty()) {
    // After the chunks before it.
    lane.queued.push_back(Flow::Lane::Queued{true, {}});
    return;
  }
  EndStream(*flow, direction);
}

void DecisionRunner::EndStream(Flow& flow, FW_DIRECTION direction) {
  std::lock_guard lock(flow.LaneOf(direction).deliverMutex);
  const FlowState state = flow.CurrentState();
  const bool carries = state == FlowState::kOpen || state == FlowState::kRedirected ||
                       (state == FlowState::kAbsorbed && direction == FW_DIRECTION_INBOUND);
  if (!carries) return;
  flow.port->ShutdownWrite(direction);
  try {
    Note("eof conn=", flow.id, " dir=", direction);
  } catch (...) {
  }
}

void DecisionRunner::DropHeld(Flow& flow) {
  for (Flow::Lane* lane : {&flow.lanes[0], &flow.lanes[1]}) {
    if (lane->pending) {
      // Refused from now on; the plug-in may still hold the request until
      // it hears of the close.
      PendingShard& shard = ShardOf(lane->pending.get());
      std::lock_guard lock(shard.mutex);
      shard.requests.erase(lane->pending.get());
      lane->pending->Finish();
      std::lock_guard state(flow.stateMutex);
      flow.abandoned.push_back(std::move(lane->pending));
    }
    lane->queued.clear();
    lane->held = false;
  }
}

void DecisionRunner::CloseFlow(FlowId id) {
  const auto flow = m_table.Remove(id);
  if (!flow) return;
  flow->closing.store(true);
  {
    std::lock_guard lock(flow->stateMutex);
    flow->state = FlowState::kClosed;
  }
  // No completion posts to the port after this.
  DropHeld(*flow);
  {
    // A connect decision still out: its request stays valid until the
    // plug-in has heard of the close, and a late completion is refused.
    std::lock_guard pending(m_pendingMutex);
    for (auto it = m_pendingConnects.begin(); it != m_pendingConnects.end();) {
      if (it->second.flow == flow && !it->second.waited) {
        std::lock_guard lock(flow->stateMutex);
        flow->abandoned.push_back(std::move(it->second.request));
        it = m_pendingConnects.erase(it);
      } else {
        ++it;
      }
    }
  }
  WakeWaiters();
  {
    // Waits for injections under way; then nothing reaches the port.
    std::scoped_lock drain(flow->lanes[0].deliverMutex, flow->lanes[1].deliverMutex);
  }
  try {
    Note("flow-close conn=", flow->id);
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
        Note("call conn=", flow->id, " ConnectionClosed");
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
    // A data request first: every chunk's decision is completed here, and
    // its shard is all it needs to lock. A live request is in one table
    // only (each holds what it lists), so the order of the look-ups does
    // not change the outcome.
    PendingShard& shard = ShardOf(request);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.requests.find(request);
    if (it == shard.requests.end()) {
      lock.unlock();
      if (CompleteConnect(slot, request, direction, &status)) return status;
      status = FWSTATUS_NOT_FOUND;
    } else if (it->second.slot != slot || it->second.direction != direction || it->second.completed) {
      status = FWSTATUS_NOT_FOUND;
    } else {
      PendingRequest& entry = it->second;
      entry.completed = true;
      flowId = entry.flow->id;
      // Before its callback returned, the return carries it out; after, the
      // flow's thread does.
      if (!entry.inCall && !entry.woken) {
        entry.woken = true;
        PostFinish(entry.flow, direction);
      }
    }
  }
  // A refused completion names no connection: the request may be long gone.
  if (status == FWSTATUS_SUCCESS) {
    Note("completed conn=", flowId, " dir=", direction);
  } else {
    Note("completed dir=", direction, " status=", status);
  }
  return status;
}

bool DecisionRunner::CompleteConnect(const PluginSlot* slot, IRequest* request, FW_DIRECTION direction,
                                     FWSTATUS* status) {
  std::shared_ptr<Flow> flow;
  std::shared_ptr<EngineRequest> connect;
  std::shared_ptr<PluginSlot> owner;
  {
    std::lock_guard lock(m_pendingMutex);
    const auto it = m_pendingConnects.find(request);
    if (it == m_pendingConnects.end()) return false;
    PendingConnect& entry = it->second;
    if (entry.slot.get() != slot || entry.flow->info.direction != direction || entry.completed) {
      *status = FWSTATUS_NOT_FOUND;
      Note("completed dir=", direction, " status=", *status);
      return true;
    }
    entry.completed = true;
    flow = entry.flow;
    if (entry.waited) {
      m_pendingChanged.notify_all();
    } else if (!entry.inCall) {
      // The flow's thread carries it out; the entry goes now, so a close
      // meanwhile finds nothing to drop.
      connect = entry.request;
      owner = entry.slot;
      m_pendingConnects.erase(it);
    }
  }
  *status = FWSTATUS_SUCCESS;
  Note("completed conn=", flow->id, " dir=", direction, " connect");
  if (connect) PostConnectFinish(flow, owner, connect);
  return true;
}

void DecisionRunner::PostConnectFinish(const std::shared_ptr<Flow>& flow, const std::shared_ptr<PluginSlot>& slot,
                                       const std::shared_ptr<EngineRequest>& request) {
  flow->port->Post([this, flow, slot, request] {
    // Closed meanwhile: CloseFlow has run on this thread, and the source
    // hears nothing more of the flow.
    if (flow->closing.load()) return;
    flow->connectDeadline = std::chrono::steady_clock::time_point::max();
    Rearm(*flow);
    FlowVerdict result;
    try {
      result = ConnectVerdict(flow, *slot, *request);
    } catch (...) {
      result = PassTo(*flow);
      result.kind = FlowVerdict::Kind::kReset;
    }
    FlowVerdict answer;
    Conclude(*flow, result, &answer);
    flow->port->AnswerConnect(answer);
  });
}

void DecisionRunner::GiveUpConnect(const std::shared_ptr<Flow>& flow) {
  bool pending = false;
  {
    std::lock_guard lock(m_pendingMutex);
    for (auto it = m_pendingConnects.begin(); it != m_pendingConnects.end(); ++it) {
      if (it->second.flow != flow || it->second.waited) continue;
      // The plug-in may still hold the request: it stays valid until the
      // flow's close, and its completion is refused.
      std::lock_guard state(flow->stateMutex);
      flow->abandoned.push_back(std::move(it->second.request));
      m_pendingConnects.erase(it);
      pending = true;
      break;
    }
  }
  if (!pending) return;  // completed meanwhile: its finish is on its way
  Note("timeout conn=", flow->id, " connect");
  FlowVerdict reset = PassTo(*flow);
  reset.kind = FlowVerdict::Kind::kReset;
  FlowVerdict answer;
  Conclude(*flow, reset, &answer);
  flow->port->AnswerConnect(answer);
}

FWSTATUS DecisionRunner::Inject(const PluginSlot* slot, const FW_INJECTION_ENDPOINT& endpoint, FW_DIRECTION direction,
                                const std::uint8_t* data, std::uint64_t length) {
  FWSTATUS status = FWSTATUS_SUCCESS;
  const auto flow = m_table.Find(endpoint.flowId);
  if ((data == nullptr && length > 0) || length > IStreamInspectSink::kMaxInjectionBytes) {
    status = FWSTATUS_INVALID_PARAMETER;
  } else if (!flow || flow->cookie != endpoint.flowCookie || flow->info.localPort != endpoint.localPort ||
             flow->info.remotePort != endpoint.remotePort || endpoint.protocol != FW_PROTOCOL_TCP) {
    status = FWSTATUS_NOT_FOUND;
  } else {
    std::lock_guard lock(flow->stateMutex);
    if (flow->plugin.get() != slot) status = FWSTATUS_NOT_FOUND;
  }
  // The plug-in keeps its bytes; the port gets a copy of its own.
  if (status == FWSTATUS_SUCCESS && length > 0 &&
      !Deliver(*flow, direction, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)))) {
    status = FWSTATUS_INVALID_STATE;
  }
  Note("inject conn=", endpoint.flowId, " dir=", direction, " len=", length, " status=", status);
  return status;
}

FWSTATUS DecisionRunner::EndInbound(const PluginSlot* slot, const FW_INJECTION_ENDPOINT& endpoint) {
  FWSTATUS status = FWSTATUS_SUCCESS;
  const auto flow = m_table.Find(endpoint.flowId);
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
    std::lock_guard lock(flow->LaneOf(FW_DIRECTION_INBOUND).deliverMutex);
    const FlowState state = flow->CurrentState();
    if (state == FlowState::kOpen || state == FlowState::kRedirected || state == FlowState::kAbsorbed) {
      flow->port->ShutdownWrite(FW_DIRECTION_INBOUND);
    } else {
      status = FWSTATUS_INVALID_STATE;
    }
  }
  Note("end conn=", endpoint.flowId, " dir=", FW_DIRECTION_INBOUND, " status=", status);
  return status;
}

FWSTATUS DecisionRunner::Answer(const GUID& owner, std::uint64_t notificationId, FW_ACTION action) {
  FWSTATUS status = FWSTATUS_SUCCESS;
  if (!IsFinalAction(action)) {
    status = FWSTATUS_INVALID_PARAMETER;
  } else {
    std::lock_guard lock(m_pendingMutex);
    const auto it = m_pendingNotifications.find(notificationId);
    if (it == m_pendingNotifications.end() || !(it->second.owner == owner) || it->second.answered) {
      status = FWSTATUS_NOT_FOUND;
    } else {
      it->second.answered = true;
      it->second.action = action;
      it->second.object->MarkAnswered();
      m_pendingChanged.notify_all();
    }
  }
  Note("answer id=", notificationId, " ", action, " status=", status);
  return status;
}

void DecisionRunner::WakeWaiters() {
  {
    std::lock_guard lock(m_pendingMutex);
    m_pendingChanged.notify_all();
  }
  // Connects pending with a plug-in that is going: their flows end them.
  {
    std::vector<PendingConnect> ending;
    {
      std::lock_guard lock(m_pendingMutex);
      for (auto it = m_pendingConnects.begin(); it != m_pendingConnects.end();) {
        if (!it->second.waited && !it->second.inCall && it->second.slot->gate.closed()) {
          ending.push_back(std::move(it->second));
          it = m_pendingConnects.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const PendingConnect& entry : ending) PostConnectFinish(entry.flow, entry.slot, entry.request);
  }
  // Chunks pending with a plug-in that is going: their flows end them.
  for (PendingShard& shard : m_pendingShards) {
    std::lock_guard lock(shard.mutex);
    for (auto& [request, entry] : shard.requests) {
      if (!entry.inCall && !entry.woken && entry.slot->gate.closed()) {
        entry.woken = true;
        PostFinish(entry.flow, entry.direction);
      }
    }
  }
}

std::chrono::milliseconds DecisionRunner::WaitFor(std::uint32_t ruleSeconds) const {
  if (ruleSeconds == 0) return m_decisionWait;
  const std::chrono::milliseconds rule = std::chrono::seconds(ruleSeconds);
  return rule < m_decisionWait ? rule : m_decisionWait;
}

}  // namespace platform::nrvfire
