#include "platform/nrvfire/fw_address.h"

namespace NrvFire {

FW_ADDRESS MakeIPv4Address(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4) {
  FW_ADDRESS address;
  address.bytes[0] = b1;
  address.bytes[1] = b2;
  address.bytes[2] = b3;
  address.bytes[3] = b4;
  address.ipVersion = FW_IP_VERSION_4;
  return address;
}

std::wstring FormatIPv4Address(const FW_ADDRESS& address) {
  if (address.ipVersion != FW_IP_VERSION_4) return {};
  std::wstring text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text.push_back(L'.');
    text += std::to_wstring(address.bytes[i]);
  }
  return text;
}

}  // namespace NrvFire
