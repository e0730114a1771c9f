// A connection that waits for its point product's answer
// (IPyrolithControl::AnswerNotification), as the handler sees it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nrvfire/engine/flow.h"
#include "platform/nrvfire/fw_notify.h"

namespace platform::nrvfire {

class NotificationObject final : public NrvFire::INotification {
 public:
  NotificationObject(std::uint64_t id, const Flow& flow, NrvFire::FW_ACTION action)
      : m_id(id), m_flow(flow), m_action(action) {}

  std::uint64_t GetNotificationId() const override { return m_id; }
  std::uint16_t GetProtocol() const override { return NrvFire::FW_PROTOCOL_TCP; }
  NrvFire::FW_ADDRESS GetSourceAddress() const override;
  NrvFire::FW_ADDRESS GetDestinationAddress() const override;
  std::uint16_t GetSourcePort() const override;
  std::uint16_t GetDestinationPort() const override;
  bool GetPacket(const std::uint8_t** data, std::uint32_t* length) const override;
  NrvFire::FW_ACTION GetAction(std::uint32_t) const override { return m_action; }
  NrvFire::FWSTATUS GetResult() const override { return m_answered.load() ? NrvFire::FWSTATUS_SUCCESS : NrvFire::FWSTATUS_PENDING; }

  void MarkAnswered() { m_answered.store(true); }

 private:
  bool Outbound() const { return m_flow.info.direction == NrvFire::FW_DIRECTION_OUTBOUND; }

  const std::uint64_t m_id;
  const Flow& m_flow;
  const NrvFire::FW_ACTION m_action;
  std::atomic<bool> m_answered{false};
};

}  // namespace platform::nrvfire
