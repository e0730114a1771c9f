// The file-system side of keys and values: one folder per key, one file per
// value (value_file.h), every name encoded as key_name.h describes.
//
// Everything is opened relative to a folder descriptor and never through a
// symbolic link, so a hive's contents cannot send a reader or writer outside
// the hive. Functions that change the store expect the caller to hold the
// hive's write session (write_session.h); they make each change durable
// (file and folder synced) before they return.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/base/unique_fd.h"
#include "platform/registry/value_file.h"

namespace platform::registry {

class Hive;

inline constexpr const char* kKeyRecordFile = "@key";

// Opens the folder of the sub-key `name` of the key open as `parentFd`.
LSTATUS OpenSubKey(int parentFd, std::wstring_view name, UniqueFd& out);
// Opens a key by its names below the hive root.
LSTATUS OpenKeyPath(int rootFd, const std::vector<std::wstring>& names, UniqueFd& out);
// Reads a value. ERROR_FILE_NOT_FOUND when there is none, ERROR_CANTREAD
// when its file is damaged or is not a plain file.
LSTATUS ReadValue(int keyFd, std::wstring_view name, ValueRecord& out);
// The name a key was created with, from its record.
LSTATUS ReadKeyName(int keyFd, std::wstring& name);

// Replaces the value as a whole. An existing value keeps its spelling.
LSTATUS WriteValue(const Hive& hive, int keyFd, ValueRecord record);
LSTATUS RemoveValue(int keyFd, std::wstring_view name);
// Opens the sub-key, making it when missing; `created` tells which.
LSTATUS CreateSubKey(const Hive& hive, int parentFd, std::wstring_view name, UniqueFd& out,
                     bool& created);
// Deletes a sub-key with its values; with `tree` also everything below it,
// without it a sub-key that has sub-keys gives ERROR_ACCESS_DENIED.
LSTATUS RemoveSubKey(int parentFd, std::wstring_view name, bool tree);
// Deletes every sub-key and value of the key, keeping the key.
LSTATUS ClearKey(int keyFd);
// Removes what killed writers left: temporary files and folders being deleted.
void RemoveLeftovers(int rootFd);

// The key's sub-keys by name (NameLess order), each as its record spells it;
// a folder without a record for its own entry is no key and is left out.
LSTATUS ListSubKeys(int keyFd, std::vector<std::wstring>& out);

// A value as a listing sees it: what the head of its file says. Its data is
// not read, so neither is its checksum: a file whose head is sound but whose
// data is damaged is listed, and reading it gives ERROR_CANTREAD.
struct ValueHead {
  std::wstring name;
  DWORD type = 0;
  std::uint32_t storedBytes = 0;  // the data as stored (value_file.h)
};
// The key's values by name (NameLess order); files that are not a sound
// record for their own entry are left out.
LSTATUS ListValues(int keyFd, std::vector<ValueHead>& out);

// A key's identity: random bytes made with the key and kept in its record,
// to tell a deleted-and-remade key from the one a handle was opened on (a
// folder's inode number is reused as soon as the folder is gone).
struct KeyIdentity {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const KeyIdentity&) const = default;
};
// False for a folder without a key record (a hive root).
bool IdentityOf(int keyFd, KeyIdentity& out);

}  // namespace platform::registry
