// How the request pipe reads the numbers in its requests' text. Each reads a
// leading decimal number the way the C library does: leading blanks, an
// optional sign, then digits up to the first other character; no digits
// give 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace core::service {

// A signed 32-bit number (process ids, client states); out of range gives
// the nearest 32-bit limit.
std::int32_t ReadSigned32(std::wstring_view text);

// An unsigned 64-bit number (feature flags, connection ids), as strtoull
// reads it: out of range gives the largest value, and a minus sign negates
// in 64-bit two's complement ("-1" sets every bit).
std::uint64_t ReadUnsigned64(std::wstring_view text);

// A registry dword: a signed or unsigned 32-bit number stored as its 32-bit
// two's complement ("-1" is 0xFFFFFFFF, as the client library sends it);
// beyond -2^31 .. 2^32-1 the nearest end.
std::uint32_t ReadDword(std::wstring_view text);

}  // namespace core::service
