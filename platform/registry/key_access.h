// Shared steps of the registry functions: access checks, opening a handle's
// key folder, and reading values and listings through the hive's cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/registry/key_handle.h"
#include "platform/registry/key_store.h"
#include "platform/registry/winreg.h"

namespace platform::registry {

// Generic rights and MAXIMUM_ALLOWED turned into KEY_* rights; the WOW64
// view bits dropped.
REGSAM NormalizeAccess(REGSAM access);
// Rights that need write permission on the store.
bool WantsWrite(REGSAM access);
inline bool HasAccess(const KeyObject& key, REGSAM needed) {
  return (key.access & needed) == needed;
}

// Opens the hive root and the key's folder for reading. ERROR_KEY_DELETED
// when the handle's key has been deleted (or deleted and made again).
LSTATUS OpenKeyForRead(const KeyObject& key, UniqueFd& out);
// The same below an already open hive root (inside a write session).
LSTATUS OpenKeyFolder(const KeyObject& key, int rootFd, UniqueFd& out);
// Whether the key exists, and its identity; cached.
LSTATUS ProbeKey(const KeyObject& key, KeyIdentity& identity);
// Reads a value in the caller's form (value_file.h); cached.
LSTATUS GetValue(const KeyObject& key, std::wstring_view name, DWORD& type, std::string& data);
// The key's sub-keys or values (listing_cache.h): the listing the handle
// keeps when nothing has changed since it was read, else a fresh one, which
// the handle then keeps when it can tell later that it still holds.
// `fresh` skips the kept listing.
LSTATUS GetListing(const KeyObject& key, ListingKind kind, bool fresh,
                   std::shared_ptr<const KeyListing>& out);

}  // namespace platform::registry
