// What an HKEY stands for, and the table that turns HKEY values into keys.
//
// An HKEY is the address of a KeyObject registered in the table; the
// predefined HKEY values name the hive roots and HKEY_USERS. Handles are
// looked up on every call, so a closed or made-up HKEY gives
// ERROR_INVALID_HANDLE instead of touching freed memory, and a call that
// races RegCloseKey keeps its key alive until it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/hive.h"
#include "platform/registry/key_store.h"
#include "platform/registry/listing_cache.h"
#include "platform/registry/winreg.h"

namespace platform::registry {

struct KeyObject {
  // HKEY_USERS itself: its sub-keys are the user hives, it has no values.
  bool usersRoot = false;
  std::shared_ptr<Hive> hive;
  std::vector<std::wstring> names;  // below the hive root, as the caller spelled them
  std::wstring foldedPath;          // the names folded and joined by '\'
  REGSAM access = 0;
  // The key folder the handle was opened on; unknown for hive roots, which
  // may not exist yet.
  std::optional<KeyIdentity> identity;
  // What the handle's walks by index have listed (key_access.h GetListing).
  mutable ListingCache listings;
};

// The key behind a handle (predefined handles included); null when unknown.
std::shared_ptr<KeyObject> LookupKey(HKEY key);
HKEY RegisterKey(std::shared_ptr<KeyObject> object);
// Removes a handle; null when it was not registered.
std::shared_ptr<KeyObject> UnregisterKey(HKEY key);
bool IsPredefinedKey(HKEY key);

// The key `names` below `parent`. ERROR_FILE_NOT_FOUND for a sub-key of
// HKEY_USERS that is not the SID of a known user.
LSTATUS ResolveChild(const KeyObject& parent, const std::vector<std::wstring>& names,
                     KeyObject& out);
std::wstring FoldedPath(const std::vector<std::wstring>& names);

// "S-1-22-1-<uid>", and "S-1-5-18" for root.
std::wstring SidOfUid(std::uint32_t uid);
std::optional<std::uint32_t> UidFromSid(std::wstring_view sid);
// SIDs of the users whose hive exists, sorted.
std::vector<std::wstring> ListUserHives();

}  // namespace platform::registry
