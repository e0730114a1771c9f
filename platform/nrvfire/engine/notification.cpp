#include "platform/nrvfire/engine/notification.h"

#include <arpa/inet.h>

namespace platform::nrvfire {

using namespace NrvFire;

FW_ADDRESS NotificationObject::GetSourceAddress() const {
  return Outbound() ? flow_.info.localAddress : flow_.info.remoteAddress;
}

FW_ADDRESS NotificationObject::GetDestinationAddress() const {
  return Outbound() ? flow_.info.remoteAddress : flow_.info.localAddress;
}

std::uint16_t NotificationObject::GetSourcePort() const {
  return htons(Outbound() ? flow_.info.localPort : flow_.info.remotePort);
}

std::uint16_t NotificationObject::GetDestinationPort() const {
  return htons(Outbound() ? flow_.info.remotePort : flow_.info.localPort);
}

bool NotificationObject::GetPacket(const std::uint8_t** data, std::uint32_t* length) const {
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
  return false;
}

}  // namespace platform::nrvfire
