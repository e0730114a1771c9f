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
      : id_(id), flow_(flow), action_(action) {}

  std::uint64_t GetNotificationId() const override { return id_; }
  std::uint16_t GetProtocol() const override { return NrvFire::FW_PROTOCOL_TCP; }
  NrvFire::FW_ADDRESS GetSourceAddress() const override;
  NrvFire::FW_ADDRESS GetDestinationAddress() const override;
  std::uint16_t GetSourcePort() const override;
  std::uint16_t GetDestinationPort() const override;
  bool GetPacket(const std::uint8_t** data, std::uint32_t* length) const override;
  NrvFire::FW_ACTION GetAction(std::uint32_t) const override { return action_; }
  NrvFire::FWSTATUS GetResult() const override { return answered_.load() ? NrvFire::FWSTATUS_SUCCESS : NrvFire::FWSTATUS_PENDING; }

  void MarkAnswered() { answered_.store(true); }

 private:
  bool Outbound() const { return flow_.info.direction == NrvFire::FW_DIRECTION_OUTBOUND; }

  const std::uint64_t id_;
  const Flow& flow_;
  const NrvFire::FW_ACTION action_;
  std::atomic<bool> answered_{false};
};

}  // namespace platform::nrvfire
