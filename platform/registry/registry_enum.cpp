// Listing sub-keys and values, and the key summary.
#include <algorithm>
#include <cstring>

#include "platform/registry/key_access.h"
#include "platform/registry/value_file.h"
#include "platform/registry/winreg.h"

using platform::registry::KeyObject;
using platform::registry::KeySnapshot;

namespace {

// Copies a name into a buffer of `chars` characters (terminator included).
LSTATUS PutName(const std::wstring& name, wchar_t* buffer, DWORD* chars) {
  if (buffer == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
  if (*chars <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(wchar_t));
  buffer[name.size()] = L'\0';
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved,
                      wchar_t* keyClass, DWORD* classChars, FILETIME* lastWriteTime) {
  if (reserved != nullptr || name == nullptr || nameChars == nullptr)
    return ERROR_INVALID_PARAMETER;
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!platform::registry::HasAccess(*object, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  KeySnapshot snapshot;
  LSTATUS st = platform::registry::SnapshotKey(*object, true, false, snapshot);
  if (st != ERROR_SUCCESS) return st;
  const auto& keys = snapshot.listing.subKeys;
  if (index >= keys.size()) return ERROR_NO_MORE_ITEMS;
  st = PutName(keys[index], name, nameChars);
  if (st != ERROR_SUCCESS) return st;
  if (keyClass != nullptr && classChars != nullptr && *classChars > 0) keyClass[0] = L'\0';
  if (classChars != nullptr) *classChars = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = snapshot.lastWrite;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* dataBytes) {
  if (reserved != nullptr || name == nullptr || nameChars == nullptr ||
      (data != nullptr && dataBytes == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!platform::registry::HasAccess(*object, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  KeySnapshot snapshot;
  LSTATUS st = platform::registry::SnapshotKey(*object, false, true, snapshot);
  if (st != ERROR_SUCCESS) return st;
  const auto& values = snapshot.listing.values;
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const auto& record = values[index];
  std::string value = platform::registry::FromStoredData(record.type, record.data);
  st = PutName(record.name, name, nameChars);
  if (st != ERROR_SUCCESS) return st;
  if (type != nullptr) *type = record.type;
  if (dataBytes == nullptr) return ERROR_SUCCESS;
  DWORD room = *dataBytes;
  *dataBytes = static_cast<DWORD>(value.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < value.size()) return ERROR_MORE_DATA;
  std::memcpy(data, value.data(), value.size());
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, DWORD* classChars, DWORD* reserved,
                         DWORD* subKeys, DWORD* maxSubKeyChars, DWORD* maxClassChars, DWORD* values,
                         DWORD* maxValueNameChars, DWORD* maxValueBytes,
                         DWORD* securityDescriptorBytes, FILETIME* lastWriteTime) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!platform::registry::HasAccess(*object, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  KeySnapshot snapshot;
  bool wantValues = values != nullptr || maxValueNameChars != nullptr || maxValueBytes != nullptr;
  LSTATUS st = platform::registry::SnapshotKey(*object, true, wantValues, snapshot);
  if (st != ERROR_SUCCESS) return st;
  const auto& listing = snapshot.listing;
  if (keyClass != nullptr && classChars != nullptr && *classChars > 0) keyClass[0] = L'\0';
  if (classChars != nullptr) *classChars = 0;
  if (subKeys != nullptr) *subKeys = static_cast<DWORD>(listing.subKeys.size());
  if (maxSubKeyChars != nullptr) {
    std::size_t longest = 0;
    for (const auto& k : listing.subKeys) longest = std::max(longest, k.size());
    *maxSubKeyChars = static_cast<DWORD>(longest);
  }
  if (maxClassChars != nullptr) *maxClassChars = 0;
  if (values != nullptr) *values = static_cast<DWORD>(listing.values.size());
  std::size_t longestName = 0;
  std::size_t longestData = 0;
  for (const auto& v : listing.values) {
    longestName = std::max(longestName, v.name.size());
    longestData = std::max(longestData, platform::registry::FromStoredData(v.type, v.data).size());
  }
  if (maxValueNameChars != nullptr) *maxValueNameChars = static_cast<DWORD>(longestName);
  if (maxValueBytes != nullptr) *maxValueBytes = static_cast<DWORD>(longestData);
  if (securityDescriptorBytes != nullptr) *securityDescriptorBytes = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = snapshot.lastWrite;
  return ERROR_SUCCESS;
}
