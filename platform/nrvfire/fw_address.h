// Text forms of the engine's remote addresses, as the core records them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

// An IPv4 address from its four bytes, first byte first.
FW_ADDRESS MakeIPv4Address(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4);

// Dotted decimal of an IPv4 address; empty for any other IP version.
std::wstring FormatIPv4Address(const FW_ADDRESS& address);

}  // namespace NrvFire
