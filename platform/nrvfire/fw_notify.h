// Notifications to a point product: a connection that one of its rules sends
// to the point product to decide (FW_ACTION_ASK_POINT_PRODUCT, or
// FW_ACTION_CALL_PLUGIN while the rule's plug-in is not registered).
//
// The handler belongs to the point product; the engine keeps a pointer from
// IPyrolithControl::RegisterNotificationHandler until the handler is replaced
// or the point product unregisters, and both wait until no call into the
// handler runs any more. Calls come on the engine's threads; none may throw.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

// One notification; owned by the engine and valid during OnNotify.
class INotification {
 public:
  // The id to answer with (IPyrolithControl::AnswerNotification).
  virtual std::uint64_t GetNotificationId() const = 0;
  // The IP protocol (FW_PROTOCOL_TCP).
  virtual std::uint16_t GetProtocol() const = 0;
  // Source and destination as the packet travels; ports in network order.
  virtual FW_ADDRESS GetSourceAddress() const = 0;
  virtual FW_ADDRESS GetDestinationAddress() const = 0;
  virtual std::uint16_t GetSourcePort() const = 0;
  virtual std::uint16_t GetDestinationPort() const = 0;
  // The packet that raised the notification, when there is one: false for
  // a connection (the engine has none), with `*data` null and `*length` 0.
  virtual bool GetPacket(const std::uint8_t** data, std::uint32_t* length) const = 0;
  // The action of the rule that raised it. `value` echoes the value the
  // point product gave the rule with its action (the core passes 30); the
  // engine does not use it.
  virtual FW_ACTION GetAction(std::uint32_t value) const = 0;
  // The result the notification carries: FWSTATUS_PENDING until answered.
  virtual FWSTATUS GetResult() const = 0;

 protected:
  ~INotification() = default;
};

class IPointProductNotify {
 public:
  // The handler is registered; nothing is expected.
  virtual void OnRegistered() = 0;
  // A connection waits for AnswerNotification (on any thread, also from
  // within this call). The engine waits a bounded time and resets the
  // connection when no answer comes. Its result is ignored.
  virtual FWSTATUS OnNotify(INotification* notification) = 0;
  // A policy of the point product was applied, changed or deleted.
  virtual void OnPolicyChanged(const GUID& policyId) = 0;
  // The handler is no longer called after this.
  virtual void OnUnregistered() = 0;

 protected:
  ~IPointProductNotify() = default;
};

}  // namespace NrvFire
