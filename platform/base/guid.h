// A globally unique identifier in its Win32 layout: class, interface and
// object ids of the platform's libraries, and the interface ids the drivers
// exchange. Both the Win32 types (win_types.h) and the emulated kernel's
// (drivers/ntemu/nt_types.h) take it from here, so the two layouts cannot
// drift apart.
#pragma once

#include <cstdint>

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
inline constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
static_assert(sizeof(GUID) == 16);
