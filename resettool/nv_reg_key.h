// The maker's registry key class: an open key with a status, whose values are
// either plain or "secure" (the protected record of secure_record.h under the
// registry key). Every operation returns a Win32 status and never throws.
//
// Text: our registry passes strings as wchar_t arrays (sizes in bytes of that
// form). A secure value keeps its text narrow (Windows-1252) with its
// terminators; with the convert-text flag the caller's wide text is narrowed
// on write and widened on read. Plain values are stored as given.
//
// Granting Everyone full access on creation is not done: a key root writes
// must never become writable by the members it watches (see CreateKey).
#pragma once

#include <string>

#include "platform/base/win_types.h"
#include "platform/registry/winreg.h"

namespace resettool {

inline constexpr DWORD kNvRegSecure = 0x1;       // value option: a secure value
inline constexpr DWORD kNvRegGrantIfNew = 0x2;   // CreateKey: grant Everyone on a new key (refused)
inline constexpr DWORD kNvRegGrantAlways = 0x4;  // CreateKey: always grant Everyone (refused)

// Secure reads take their record into this much room first.
inline constexpr DWORD kSecureReadFirstBytes = 500;

class CNvRegKey {
 public:
  CNvRegKey() = default;
  ~CNvRegKey() { CloseKey(); }
  CNvRegKey(const CNvRegKey&) = delete;
  CNvRegKey& operator=(const CNvRegKey&) = delete;

  // ERROR_INVALID_HANDLE (6) while no key is open, else the result of the
  // last open or create. Value operations return it when it is not 0.
  LSTATUS Status() const { return m_status; }

  // Both close any open key first.
  LSTATUS OpenKey(HKEY root, const wchar_t* subKey, REGSAM access);
  // Creates or opens the key (non-volatile). The grant options are accepted
  // and not applied: the store's owner-only writes stay as they are.
  LSTATUS CreateKey(HKEY root, const wchar_t* subKey, DWORD* disposition, DWORD grantOptions, REGSAM access);
  void CloseKey();

  // ERROR_INVALID_PARAMETER for missing data or a zero size.
  LSTATUS WriteValue(const wchar_t* name, DWORD type, const void* data, DWORD size, DWORD options,
                     bool convertText);
  // `buffer` may be null to learn the type and size. ERROR_MORE_DATA (with
  // the needed size) when the buffer is too small; ERROR_INVALID_DATA for a
  // secure value that fails its check; kErrorDecipher.
  LSTATUS ReadValue(const wchar_t* name, DWORD* type, void* buffer, DWORD* size, DWORD options, bool convertText);

 private:
  LSTATUS ReadSecure(const wchar_t* name, DWORD* type, void* buffer, DWORD* size, bool convertText);

  HKEY m_key = nullptr;
  LSTATUS m_status = ERROR_INVALID_HANDLE;
};

// Opens the key for reading and reads without text conversion.
// ERROR_BADKEY without a root; ERROR_INVALID_PARAMETER for a buffer without
// a size.
LSTATUS ReadRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD* type, void* buffer,
                          DWORD* size, DWORD options);
// Creates the key with full access and writes without text conversion.
LSTATUS WriteRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD type, const void* data,
                           DWORD size, DWORD options);

}  // namespace resettool
