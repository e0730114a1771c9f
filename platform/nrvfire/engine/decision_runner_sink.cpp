// The sink's calls on behalf of a plug-in: completions, injections and the end
// of the inbound stream.
#include "platform/nrvfire/engine/decision_runner.h"

#include <mutex>
#include <string>

#include "platform/nrvfire/fw_sink.h"

namespace platform::nrvfire {

using namespace NrvFire;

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
    } else if (it->second.inCall) {
      // Before its callback returned: the return carries it out.
      it->second.completed = true;
      flowId = it->second.request->flow()->id;
    } else {
      // After: the flow's thread does. The request leaves the list here and
      // is marked completed, so that the finish looks nothing up. Marked
      // last: once marked, the flow's thread may finish and free it
      // without this lock, and the port's post must be made before (while
      // the request is listed or unmarked, a close of the flow waits for
      // this lock before its port goes).
      EngineRequest* const pending = it->second.request;
      const bool woken = it->second.woken;
      flowId = pending->flow()->id;
      shard.requests.erase(it);
      if (!woken) PostFinish(pending->flow(), direction);
      pending->MarkCompleted();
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

}  // namespace platform::nrvfire
