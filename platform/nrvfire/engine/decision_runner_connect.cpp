// A plug-in's connect decision: the redirect callback, the connect callback, a
// completion that comes later (on the loop, or to a thread that waits), and
// the deadline that gives up on it.
#include "platform/nrvfire/engine/decision_runner.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/nrvfire/engine/decision_runner_verdicts.h"
#include "platform/nrvfire/fw_sink.h"

namespace platform::nrvfire {

using namespace NrvFire;

std::optional<FlowVerdict> DecisionRunner::AskRedirect(const std::shared_ptr<Flow>& flow,
                                                       const std::shared_ptr<PluginSlot>& slot, bool onLoop) {
  EngineRequest request(RequestKind::kRedirect, FW_DIRECTION_OUTBOUND, flow, m_journal);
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
  if (outcome.redirectAddress) return RedirectedTo(*flow, *outcome.redirectAddress, outcome.redirectPort);
  // Allowing here only means "not elsewhere"; a block decides at once.
  if (Blocks(outcome.action)) return FromConnectAction(*flow, outcome.action);
  return std::nullopt;
}

FlowVerdict DecisionRunner::AskPlugin(const std::shared_ptr<Flow>& flow, const std::shared_ptr<PluginSlot>& slot,
                                      bool onLoop) {
  {
    std::lock_guard lock(flow->stateMutex);
    flow->plugin = slot;
  }
  const FW_DIRECTION direction = flow->info.direction;
  if (direction == FW_DIRECTION_OUTBOUND) {
    if (std::optional<FlowVerdict> decided = AskRedirect(flow, slot, onLoop)) return *decided;
  }

  const auto request = std::make_shared<EngineRequest>(RequestKind::kConnect, direction, flow, m_journal);
  request->CalledFrom(!onLoop);
  // Listed before the call: the completion may come from another thread
  // before the callback returns.
  ConnectShard& shard = ConnectShardOf(request.get());
  {
    std::lock_guard lock(shard.mutex);
    ListConnectLocked(shard, request, PendingConnect{flow, request, slot, !onLoop});
  }
  FWSTATUS status = FWSTATUS_SUCCESS;
  {
    GateCall call(slot->gate);
    if (!call) {
      std::lock_guard lock(shard.mutex);
      UnlistConnectLocked(shard, shard.connects.find(request.get()));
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
    std::unique_lock lock(shard.mutex);
    // The element stays where it is while others come and go; an iterator
    // might not.
    PendingConnect& entry = shard.connects.at(request.get());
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
      shard.changed.wait_for(lock, WaitFor(flow->decisionSeconds), [&] {
        return entry.completed || slot->gate.closed() || flow->closing.load();
      });
      answered = entry.completed;
    }
    UnlistConnectLocked(shard, shard.connects.find(request.get()));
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
  if (outcome.redirectAddress) return RedirectedTo(*flow, *outcome.redirectAddress, outcome.redirectPort);
  FlowVerdict verdict = FromConnectAction(*flow, outcome.action);
  if (verdict.kind == FlowVerdict::Kind::kConnect) flow->needData.store(outcome.needData);
  return verdict;
}

void DecisionRunner::ListConnectLocked(ConnectShard& shard, const std::shared_ptr<EngineRequest>& request,
                                       PendingConnect entry) {
  const std::shared_ptr<Flow> flow = entry.flow;
  shard.connects[request.get()] = std::move(entry);
  flow->listedDecisions.fetch_add(1);
}

DecisionRunner::PendingConnects::iterator DecisionRunner::UnlistConnectLocked(ConnectShard& shard,
                                                                             PendingConnects::iterator it) {
  if (it == shard.connects.end()) return it;
  it->second.flow->listedDecisions.fetch_sub(1);
  return shard.connects.erase(it);
}

bool DecisionRunner::CompleteConnect(const PluginSlot* slot, IRequest* request, FW_DIRECTION direction,
                                     FWSTATUS* status) {
  std::shared_ptr<Flow> flow;
  std::shared_ptr<EngineRequest> connect;
  std::shared_ptr<PluginSlot> owner;
  {
    ConnectShard& shard = ConnectShardOf(request);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.connects.find(request);
    if (it == shard.connects.end()) return false;
    PendingConnect& entry = it->second;
    if (entry.slot.get() != slot || entry.flow->info.direction != direction || entry.completed) {
      *status = FWSTATUS_NOT_FOUND;
      Note("completed dir=", direction, " status=", *status);
      return true;
    }
    entry.completed = true;
    flow = entry.flow;
    if (entry.waited) {
      shard.changed.notify_all();
    } else if (!entry.inCall) {
      // The flow's thread carries it out; the entry goes now, so a close
      // meanwhile finds nothing to drop.
      connect = entry.request;
      owner = entry.slot;
      UnlistConnectLocked(shard, it);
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
  for (ConnectShard& shard : m_connectShards) {
    std::lock_guard lock(shard.mutex);
    for (auto it = shard.connects.begin(); it != shard.connects.end(); ++it) {
      if (it->second.flow != flow || it->second.waited) continue;
      // The plug-in may still hold the request: it stays valid until the
      // flow's close, and its completion is refused.
      std::lock_guard state(flow->stateMutex);
      flow->abandoned.push_back(std::move(it->second.request));
      UnlistConnectLocked(shard, it);
      pending = true;
      break;
    }
    if (pending) break;
  }
  if (!pending) return;  // completed meanwhile: its finish is on its way
  Note("timeout conn=", flow->id, " connect");
  FlowVerdict reset = PassTo(*flow);
  reset.kind = FlowVerdict::Kind::kReset;
  FlowVerdict answer;
  Conclude(*flow, reset, &answer);
  flow->port->AnswerConnect(answer);
}

}  // namespace platform::nrvfire
