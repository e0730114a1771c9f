#include "platform/nrvfire/fw_address.h"

#include <arpa/inet.h>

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
  // Digit by digit: every new connection's record names its address, and
  // std::to_wstring goes through swprintf.
  wchar_t text[16];
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text[length++] = L'.';
    const unsigned value = address.bytes[i];
    if (value >= 100) text[length++] = static_cast<wchar_t>(L'0' + value / 100);
    if (value >= 10) text[length++] = static_cast<wchar_t>(L'0' + value / 10 % 10);
    text[length++] = static_cast<wchar_t>(L'0' + value % 10);
  }
  return std::wstring(text, length);
}

std::wstring FormatIPAddress(const FW_ADDRESS& address) {
  if (address.ipVersion != FW_IP_VERSION_6) return FormatIPv4Address(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, address.bytes, text, sizeof text) == nullptr) return {};
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

bool ParseIPv6Address(std::wstring_view text, FW_ADDRESS& address) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string narrow;
  for (wchar_t c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
    narrow.push_back(static_cast<char>(c));
  }
  FW_ADDRESS parsed;
  if (inet_pton(AF_INET6, narrow.c_str(), parsed.bytes) != 1) return false;
  parsed.ipVersion = FW_IP_VERSION_6;
  address = parsed;
  return true;
}

}  // namespace NrvFire
