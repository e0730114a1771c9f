// Text forms of the engine's remote addresses, as the core records them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

// An IPv4 address from its four bytes, first byte first.
FW_ADDRESS MakeIPv4Address(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4);

// Dotted decimal of an IPv4 address; empty for any other IP version.
std::wstring FormatIPv4Address(const FW_ADDRESS& address);

// The text of an IPv4 (dotted decimal) or IPv6 address (its shortest form,
// "::1"); empty for an unknown version.
std::wstring FormatIPAddress(const FW_ADDRESS& address);

// The IPv6 address of a text such as "::1" or "2001:db8::2"; false when the
// text is no IPv6 address.
bool ParseIPv6Address(std::wstring_view text, FW_ADDRESS& address);

}  // namespace NrvFire
