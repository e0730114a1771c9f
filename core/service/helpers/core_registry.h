// The core's three registry functions for DWORD values under
// HKEY_LOCAL_MACHINE. They use the 32-bit registry view, which this system
// does not have apart (one view), and fail silently.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/win_types.h"

namespace core::service {

// The value read as up to four bytes (a shorter value fills the low bytes of
// zero); `defaultValue` when the key cannot be opened or the value not read.
// Cheap enough to call for every log line (about a microsecond while the
// registry is unchanged).
DWORD ReadRegistryDWORD(std::wstring_view keyPath, std::wstring_view valueName, DWORD defaultValue);

// Creates or opens the key and writes the value as REG_DWORD; nothing when
// that fails.
void WriteRegistryDWORD(std::wstring_view keyPath, std::wstring_view valueName, DWORD value);

// Deletes the value; nothing when the key or the value is missing.
void DeleteRegistryValue(std::wstring_view keyPath, std::wstring_view valueName);

}  // namespace core::service
