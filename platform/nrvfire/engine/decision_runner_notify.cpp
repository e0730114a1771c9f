// A point product's connect decision: the notification, and its answer.
#include "platform/nrvfire/engine/decision_runner.h"

#include <mutex>

#include "platform/nrvfire/engine/decision_runner_verdicts.h"
#include "platform/nrvfire/engine/policy_model.h"
#include "platform/nrvfire/fw_sink.h"

namespace platform::nrvfire {

using namespace NrvFire;

FlowVerdict DecisionRunner::AskPointProduct(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict) {
  const auto slot = m_registrations.FindNotify(verdict.owner);
  if (!slot) {
    Note("notify conn=", flow->id, " handler=none");
    return Undecided(*flow, "no-handler");
  }
  const std::uint64_t id = m_nextNotificationId.fetch_add(1);
  NotificationObject object(id, *flow, verdict.action);
  {
    std::lock_guard lock(m_pendingMutex);
    m_pendingNotifications[id] = PendingNotification{verdict.owner, &object};
    flow->listedDecisions.fetch_add(1);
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
    flow->listedDecisions.fetch_sub(1);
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

}  // namespace platform::nrvfire
