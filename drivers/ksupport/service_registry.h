// The registry functions of the scan plug-in: kernel handles, with the Win32
// predefined roots understood (HKEY_LOCAL_MACHINE maps to
// "\Registry\Machine\") and -1 meaning an absolute path. PASSIVE_LEVEL only.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

inline HANDLE AbsoluteRoot() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE PredefinedRoot(ULONG value) {
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(value)));
}
inline constexpr ULONG kRootCurrentUser = 0x80000001;
inline constexpr ULONG kRootLocalMachine = 0x80000002;
inline constexpr ULONG kRootUsers = 0x80000003;

// Null on failure, an empty path, or a root that has no kernel form.
HANDLE ServiceRegOpen(HANDLE root, const WCHAR* path, bool writable);
// Closes real handles only (not 0, -1 or the predefined roots).
void ServiceRegClose(HANDLE key);
// An empty or null name addresses the default value.
bool ServiceRegSetValue(HANDLE key, const WCHAR* name, ULONG type, const void* data, ULONG bytes);
bool ServiceRegSetDword(HANDLE key, const WCHAR* name, ULONG value);
// Copies at most `bufferBytes` of the data and reports the whole length.
bool ServiceRegQueryValue(HANDLE key, const WCHAR* name, ULONG* type, void* buffer, ULONG bufferBytes,
                          ULONG* dataLength);
// True for REG_SZ and REG_EXPAND_SZ; the text is cut to fit and terminated.
bool ServiceRegQueryString(HANDLE key, const WCHAR* name, WCHAR* buffer, ULONG chars);

}  // namespace ksupport
