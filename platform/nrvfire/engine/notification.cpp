#include "platform/nrvfire/engine/notification.h"

#include <arpa/inet.h>

namespace platform::nrvfire {

using namespace NrvFire;

FW_ADDRESS NotificationObject::GetSourceAddress() const {
  return Outbound() ? m_flow.info.localAddress : m_flow.info.remoteAddress;
}

FW_ADDRESS NotificationObject::GetDestinationAddress() const {
  return Outbound() ? m_flow.info.remoteAddress : m_flow.info.localAddress;
}

std::uint16_t NotificationObject::GetSourcePort() const {
  return htons(Outbound() ? m_flow.info.localPort : m_flow.info.remotePort);
}

std::uint16_t NotificationObject::GetDestinationPort() const {
  return htons(Outbound() ? m_flow.info.remotePort : m_flow.info.localPort);
}

bool NotificationObject::GetPacket(const std::uint8_t** data, std::uint32_t* length) const {
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
  return false;
}

}  // namespace platform::nrvfire
