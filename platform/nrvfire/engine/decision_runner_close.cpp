// A flow's end: a reset, each direction's end of stream, and the close that
// drops what the lanes hold and tells the plug-in.
#include "platform/nrvfire/engine/decision_runner.h"

#include <mutex>
#include <utility>

#include "platform/nrvfire/fw_sink.h"

namespace platform::nrvfire {

using namespace NrvFire;

void DecisionRunner::Reset(Flow& flow, const char* why) {
  {
    std::lock_guard lock(flow.stateMutex);
    const FlowState state = flow.state.load();
    if (state != FlowState::kOpen && state != FlowState::kRedirected && state != FlowState::kAbsorbed) return;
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

void DecisionRunner::DropListedDecisions(const std::shared_ptr<Flow>& flow) {
  for (ConnectShard& shard : m_connectShards) {
    // A connect decision still out: its request stays valid until the
    // plug-in has heard of the close, and a late completion is refused.
    std::lock_guard pending(shard.mutex);
    for (auto it = shard.connects.begin(); it != shard.connects.end();) {
      if (it->second.flow == flow && !it->second.waited) {
        std::lock_guard lock(flow->stateMutex);
        flow->abandoned.push_back(std::move(it->second.request));
        it = UnlistConnectLocked(shard, it);
      } else {
        ++it;
      }
    }
    // A thread that waits for one of its connects ends its wait.
    shard.changed.notify_all();
  }
  // And one that waits for its notification's answer.
  std::lock_guard lock(m_pendingMutex);
  m_pendingChanged.notify_all();
}

void DecisionRunner::CloseFlow(FlowId id) {
  const auto flow = m_table.Remove(id);
  if (!flow) return;
  flow->closing.store(true);
  // The plug-in is fixed once the flow's open is over (a waiting part of it
  // included: the source closes no flow before).
  std::shared_ptr<PluginSlot> slot;
  {
    std::lock_guard lock(flow->stateMutex);
    flow->state = FlowState::kClosed;
    slot = flow->plugin;
  }
  // No completion posts to the port after this.
  DropHeld(*flow);
  // After `closing` is set: a decision listed from now on sees it in its
  // wait, one listed before is counted here.
  if (flow->listedDecisions.load() != 0) DropListedDecisions(flow);
  {
    // Waits for injections under way; then nothing reaches the port.
    std::scoped_lock drain(flow->lanes[0].deliverMutex, flow->lanes[1].deliverMutex);
  }
  try {
    Note("flow-close conn=", flow->id);
  } catch (...) {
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

}  // namespace platform::nrvfire
