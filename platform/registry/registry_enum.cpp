// Listing sub-keys and values, and the key summary.
//
// A walk by index is served from the listing the handle keeps
// (listing_cache.h), so that it costs one listing of the key, not one per
// index. Value data is read only when the caller asks for it, and then only
// the one value's file.
#include <algorithm>
#include <cstring>

#include "platform/registry/key_access.h"
#include "platform/registry/value_file.h"
#include "platform/registry/winreg.h"

using platform::registry::KeyListing;
using platform::registry::KeyObject;
using platform::registry::ListingKind;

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

// Reads one value of the key in full, by its name.
LSTATUS ReadRecord(const KeyObject& key, const std::wstring& name,
                   platform::registry::ValueRecord& out) {
  platform::UniqueFd fd;
  LSTATUS st = platform::registry::OpenKeyForRead(key, fd);
  if (st != ERROR_SUCCESS) return st;
  return platform::registry::ReadValue(fd.Get(), name, out);
}

}  // namespace

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved,
                      wchar_t* keyClass, DWORD* classChars, FILETIME* lastWriteTime) {
  if (reserved != nullptr || name == nullptr || nameChars == nullptr)
    return ERROR_INVALID_PARAMETER;
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!platform::registry::HasAccess(*object, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::shared_ptr<const KeyListing> listing;
  LSTATUS st = platform::registry::GetListing(*object, ListingKind::kSubKeys, false, listing);
  if (st != ERROR_SUCCESS) return st;
  const auto& keys = listing->subKeys;
  if (index >= keys.size()) return ERROR_NO_MORE_ITEMS;
  st = PutName(keys[index], name, nameChars);
  if (st != ERROR_SUCCESS) return st;
  if (keyClass != nullptr && classChars != nullptr && *classChars > 0) keyClass[0] = L'\0';
  if (classChars != nullptr) *classChars = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = listing->lastWrite;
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
  std::shared_ptr<const KeyListing> listing;
  platform::registry::ValueRecord record;
  LSTATUS st = ERROR_SUCCESS;
  // A value deleted between the listing and the read of its data is listed
  // again, afresh, so that the index answers from the key as it is now.
  for (int attempt = 0;; ++attempt) {
    st = platform::registry::GetListing(*object, ListingKind::kValues, attempt > 0, listing);
    if (st != ERROR_SUCCESS) return st;
    if (index >= listing->values.size()) return ERROR_NO_MORE_ITEMS;
    const auto& head = listing->values[index];
    if (dataBytes == nullptr) {
      record.name = head.name;
      record.type = head.type;
      break;
    }
    st = ReadRecord(*object, head.name, record);
    if (st != ERROR_FILE_NOT_FOUND || attempt == 2) break;
  }
  if (st != ERROR_SUCCESS) return st;
  st = PutName(record.name, name, nameChars);
  if (st != ERROR_SUCCESS) return st;
  if (type != nullptr) *type = record.type;
  if (dataBytes == nullptr) return ERROR_SUCCESS;
  std::string value = platform::registry::FromStoredData(record.type, record.data);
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
  bool wantValues = values != nullptr || maxValueNameChars != nullptr || maxValueBytes != nullptr;
  bool wantKeys = subKeys != nullptr || maxSubKeyChars != nullptr || !wantValues;
  // An empty listing stands in for the kind that was not asked for.
  auto empty = std::make_shared<const KeyListing>();
  std::shared_ptr<const KeyListing> keyListing = empty;
  std::shared_ptr<const KeyListing> valueListing = empty;
  LSTATUS st = ERROR_SUCCESS;
  if (wantKeys) {
    st = platform::registry::GetListing(*object, ListingKind::kSubKeys, false, keyListing);
    if (st != ERROR_SUCCESS) return st;
  }
  if (wantValues) {
    st = platform::registry::GetListing(*object, ListingKind::kValues, false, valueListing);
    if (st != ERROR_SUCCESS) return st;
  }
  if (keyClass != nullptr && classChars != nullptr && *classChars > 0) keyClass[0] = L'\0';
  if (classChars != nullptr) *classChars = 0;
  if (subKeys != nullptr) *subKeys = static_cast<DWORD>(keyListing->subKeys.size());
  if (maxSubKeyChars != nullptr) {
    std::size_t longest = 0;
    for (const auto& k : keyListing->subKeys) longest = std::max(longest, k.size());
    *maxSubKeyChars = static_cast<DWORD>(longest);
  }
  if (maxClassChars != nullptr) *maxClassChars = 0;
  if (values != nullptr) *values = static_cast<DWORD>(valueListing->values.size());
  std::size_t longestName = 0;
  std::size_t longestData = 0;
  for (const auto& v : valueListing->values) {
    longestName = std::max(longestName, v.name.size());
    if (maxValueBytes == nullptr) continue;
    if (!platform::registry::IsStringType(v.type)) {
      longestData = std::max<std::size_t>(longestData, v.storedBytes);
      continue;
    }
    // Strings change size on the way to the caller's form: only their data tells.
    platform::registry::ValueRecord record;
    if (ReadRecord(*object, v.name, record) == ERROR_SUCCESS) {
      longestData = std::max(longestData,
                             platform::registry::FromStoredData(record.type, record.data).size());
    }
  }
  if (maxValueNameChars != nullptr) *maxValueNameChars = static_cast<DWORD>(longestName);
  if (maxValueBytes != nullptr) *maxValueBytes = static_cast<DWORD>(longestData);
  if (securityDescriptorBytes != nullptr) *securityDescriptorBytes = 0;
  if (lastWriteTime != nullptr) {
    *lastWriteTime = wantKeys ? keyListing->lastWrite : valueListing->lastWrite;
  }
  return ERROR_SUCCESS;
}
