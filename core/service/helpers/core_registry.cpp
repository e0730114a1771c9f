#include "core/service/helpers/core_registry.h"

#include <string>

#include "platform/registry/reg_key.h"

namespace core::service {

using platform::registry::RegKey;

DWORD ReadRegistryDWORD(std::wstring_view keyPath, std::wstring_view valueName, DWORD defaultValue) {
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) return defaultValue;
  const std::wstring name(valueName);
  // Up to four bytes of whatever type the value has, as RegQueryValueEx into
  // a DWORD reads them; a shorter value leaves the high bytes zero.
  BYTE data[4] = {};
  DWORD bytes = sizeof(data);
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data, &bytes) != ERROR_SUCCESS) {
    return defaultValue;
  }
  return static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) | (static_cast<DWORD>(data[2]) << 16) |
         (static_cast<DWORD>(data[3]) << 24);
}

void WriteRegistryDWORD(std::wstring_view keyPath, std::wstring_view valueName, DWORD value) {
  RegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS | KEY_WOW64_32KEY) != ERROR_SUCCESS) return;
  key.SetDword(valueName, value);
}

void DeleteRegistryValue(std::wstring_view keyPath, std::wstring_view valueName) {
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS | KEY_WOW64_32KEY) != ERROR_SUCCESS) return;
  key.DeleteValue(valueName);
}

}  // namespace core::service
