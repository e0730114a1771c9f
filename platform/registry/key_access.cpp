#include "platform/registry/key_access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/registry/key_name.h"

namespace platform::registry {
namespace {

FILETIME ToFileTime(const timespec& ts) {
  // 100 ns intervals between 1601-01-01 and 1970-01-01.
  constexpr std::uint64_t kEpochDelta = 116444736000000000ull;
  std::uint64_t t = kEpochDelta + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
                    static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// The status for a key whose folder is missing.
LSTATUS MissingKey(const KeyObject& key) {
  return key.identity ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
}

bool SameKey(const KeyObject& key, const ReadCache::KeyState& state) {
  return !key.identity || *key.identity == state.identity;
}

// Tags for listings (generation.h). A hive this process may map is asked
// through its mapping; a foreign hive's counters are read from the file each
// time, as its owner could shrink a mapped file under the reader.
bool HiveTag(const KeyObject& key, std::uint64_t& tag) {
  if (Generation* gen = key.hive->generation()) return gen->StableTag(tag);
  UniqueFd root;
  GenerationCounters counters;
  if (key.hive->OpenRoot(false, root) != ERROR_SUCCESS || !PeekGeneration(root.Get(), counters) ||
      counters.begun != counters.ended) {
    return false;
  }
  tag = counters.begun;
  return true;
}

// True while no write has begun in the hive since HiveTag gave `tag`.
bool HiveUnchanged(const KeyObject& key, std::uint64_t tag) {
  if (Generation* gen = key.hive->generation()) return gen->Unchanged(tag);
  UniqueFd root;
  GenerationCounters counters;
  return key.hive->OpenRoot(false, root) == ERROR_SUCCESS && PeekGeneration(root.Get(), counters) &&
         counters.begun == tag;
}

}  // namespace

REGSAM NormalizeAccess(REGSAM access) {
  REGSAM out =
      access & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) out |= KEY_READ;
  if (access & GENERIC_WRITE) out |= KEY_WRITE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= KEY_ALL_ACCESS;
  return out;
}

bool WantsWrite(REGSAM access) {
  return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                    WRITE_OWNER)) != 0;
}

LSTATUS OpenKeyFolder(const KeyObject& key, int rootFd, UniqueFd& out) {
  LSTATUS st = OpenKeyPath(rootFd, key.names, out);
  if (st == ERROR_FILE_NOT_FOUND) return MissingKey(key);
  if (st != ERROR_SUCCESS) return st;
  if (key.identity) {
    KeyIdentity now;
    if (!IdentityOf(out.Get(), now) || !(now == *key.identity)) return ERROR_KEY_DELETED;
  }
  return ERROR_SUCCESS;
}

LSTATUS OpenKeyForRead(const KeyObject& key, UniqueFd& out) {
  UniqueFd root;
  LSTATUS st = key.hive->OpenRoot(false, root);
  if (st == ERROR_FILE_NOT_FOUND) return MissingKey(key);
  if (st != ERROR_SUCCESS) return st;
  return OpenKeyFolder(key, root.Get(), out);
}

LSTATUS ProbeKey(const KeyObject& key, KeyIdentity& identity) {
  Generation* gen = key.hive->generation();
  std::uint64_t tag = 0;
  bool tagged = gen != nullptr && gen->StableTag(tag);
  ReadCache::KeyState state;
  if (tagged && key.hive->cache().FindKey(tag, key.foldedPath, state)) {
    if (!state.exists) return ERROR_FILE_NOT_FOUND;
    identity = state.identity;
    return ERROR_SUCCESS;
  }
  UniqueFd fd;
  LSTATUS st = OpenKeyForRead(key, fd);
  if (st == ERROR_SUCCESS && !IdentityOf(fd.Get(), identity)) st = ERROR_CANTREAD;
  if ((st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) && tagged && gen->Unchanged(tag)) {
    state.exists = st == ERROR_SUCCESS;
    state.identity = identity;
    key.hive->cache().PutKey(tag, key.foldedPath, state);
  }
  return st;
}

LSTATUS GetValue(const KeyObject& key, std::wstring_view name, DWORD& type, std::string& data) {
  if (key.usersRoot) return ERROR_FILE_NOT_FOUND;
  Generation* gen = key.hive->generation();
  std::uint64_t tag = 0;
  bool tagged = gen != nullptr && gen->StableTag(tag);
  std::wstring folded = FoldName(name);
  ReadCache::KeyState keyState;
  ReadCache::ValueState value;
  if (tagged && key.hive->cache().FindValue(tag, key.foldedPath, folded, keyState, value)) {
    if (!keyState.exists) return MissingKey(key);
    if (!SameKey(key, keyState)) return ERROR_KEY_DELETED;
    if (value.status != ERROR_SUCCESS) return value.status;
    type = value.type;
    data = std::move(value.data);
    return ERROR_SUCCESS;
  }
  UniqueFd fd;
  LSTATUS st = OpenKeyForRead(key, fd);
  if (st != ERROR_SUCCESS) return st;
  KeyIdentity identity;
  if (!key.names.empty() && !IdentityOf(fd.Get(), identity)) return ERROR_CANTREAD;
  ValueRecord record;
  st = ReadValue(fd.Get(), name, record);
  if (st == ERROR_SUCCESS) {
    value.status = ERROR_SUCCESS;
    value.type = record.type;
    value.data = FromStoredData(record.type, record.data);
  } else {
    value.status = st;
  }
  if ((st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) && tagged && gen->Unchanged(tag)) {
    keyState.exists = true;
    keyState.identity = identity;
    key.hive->cache().PutValue(tag, key.foldedPath, keyState, folded, value);
  }
  if (st != ERROR_SUCCESS) return st;
  type = value.type;
  data = std::move(value.data);
  return ERROR_SUCCESS;
}

LSTATUS GetListing(const KeyObject& key, ListingKind kind, bool fresh,
                   std::shared_ptr<const KeyListing>& out) {
  auto listing = std::make_shared<KeyListing>();
  if (key.usersRoot) {
    if (kind == ListingKind::kSubKeys) listing->subKeys = ListUserHives();
    out = std::move(listing);
    return ERROR_SUCCESS;
  }
  std::uint64_t keptTag = 0;
  auto kept = key.listings.Find(kind, keptTag);
  if (kept && !fresh && HiveUnchanged(key, keptTag)) {
    out = std::move(kept);
    return ERROR_SUCCESS;
  }
  std::uint64_t tag = 0;
  bool tagged = HiveTag(key, tag);
  UniqueFd fd;
  LSTATUS st = OpenKeyForRead(key, fd);
  // A hive that was never written is an empty key.
  if (st == ERROR_FILE_NOT_FOUND && key.names.empty()) {
    out = std::move(listing);
    return ERROR_SUCCESS;
  }
  if (st != ERROR_SUCCESS) return st;
  struct stat info {};
  if (fstat(fd.Get(), &info) == 0) listing->lastWrite = ToFileTime(info.st_mtim);
  st = kind == ListingKind::kSubKeys ? ListSubKeys(fd.Get(), listing->subKeys)
                                     : ListValues(fd.Get(), listing->values);
  if (st != ERROR_SUCCESS) return st;
  if (tagged && HiveUnchanged(key, tag)) key.listings.Put(kind, tag, listing);
  out = std::move(listing);
  return ERROR_SUCCESS;
}

}  // namespace platform::registry
