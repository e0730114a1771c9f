// Opening, creating, closing and deleting keys.
#include <fcntl.h>
#include <unistd.h>

#include "platform/folders/known_folders.h"
#include "platform/registry/change_notify.h"
#include "platform/registry/key_access.h"
#include "platform/registry/key_name.h"
#include "platform/registry/winreg.h"
#include "platform/registry/write_session.h"

using platform::registry::KeyIdentity;
using platform::registry::KeyObject;
using platform::UniqueFd;
using platform::registry::WriteSession;

namespace {

LSTATUS CheckWritable(const KeyObject& key) {
  if (key.usersRoot) return ERROR_SUCCESS;
  UniqueFd fd;
  LSTATUS st = platform::registry::OpenKeyForRead(key, fd);
  if (st == ERROR_FILE_NOT_FOUND && key.names.empty()) {
    // A hive root not made yet: only its owner or root can make it.
    std::uint32_t me = platform::folders::CurrentUid();
    return (me == 0 || (!key.hive->machine() && me == key.hive->owner())) ? ERROR_SUCCESS
                                                                          : ERROR_ACCESS_DENIED;
  }
  if (st != ERROR_SUCCESS) return st;
  return faccessat(fd.Get(), ".", W_OK, AT_EACCESS) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS Publish(KeyObject&& key, PHKEY result) {
  *result = platform::registry::RegisterKey(std::make_shared<KeyObject>(std::move(key)));
  return ERROR_SUCCESS;
}

// The handle's own folder inside a write session, with the deleted-key check.
LSTATUS OpenInSession(const KeyObject& key, const WriteSession& session, UniqueFd& out) {
  return platform::registry::OpenKeyFolder(key, session.RootFd(), out);
}

LSTATUS ParseTarget(HKEY key, const wchar_t* subKey, std::shared_ptr<KeyObject>& parent,
                    KeyObject& target) {
  parent = platform::registry::LookupKey(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  std::vector<std::wstring> names;
  LSTATUS st = platform::registry::SplitKeyPath(subKey != nullptr ? subKey : L"", names);
  if (st != ERROR_SUCCESS) return st;
  st = platform::registry::ResolveChild(*parent, names, target);
  if (st != ERROR_SUCCESS) return st;
  if (names.empty()) target.identity = parent->identity;
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::shared_ptr<KeyObject> parent;
  KeyObject target;
  LSTATUS st = ParseTarget(key, subKey, parent, target);
  if (st != ERROR_SUCCESS) return st;
  target.access = platform::registry::NormalizeAccess(access);
  if (!target.usersRoot) {
    if (target.names.empty()) {
      // A hive root always exists for its callers, even before its first write.
      UniqueFd root;
      st = target.hive->OpenRoot(false, root);
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
    } else {
      KeyIdentity identity;
      st = platform::registry::ProbeKey(target, identity);
      if (st != ERROR_SUCCESS) return st;
      if (target.identity && !(*target.identity == identity)) return ERROR_KEY_DELETED;
      target.identity = identity;
    }
  }
  if (platform::registry::WantsWrite(target.access)) {
    st = CheckWritable(target);
    if (st != ERROR_SUCCESS) return st;
  }
  return Publish(std::move(target), result);
}

LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD, const wchar_t*, DWORD,
                        REGSAM access, const void*, PHKEY result, DWORD* disposition) {
  if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::shared_ptr<KeyObject> parent;
  KeyObject target;
  LSTATUS st = ParseTarget(key, subKey, parent, target);
  if (st != ERROR_SUCCESS) return st;
  target.access = platform::registry::NormalizeAccess(access);
  DWORD outcome = REG_OPENED_EXISTING_KEY;
  if (target.usersRoot) {
    // HKEY_USERS itself: nothing to make.
  } else if (target.names.empty()) {
    // A hive root exists for its callers even before its first write, which
    // makes its folder.
    if (platform::registry::WantsWrite(target.access)) {
      st = CheckWritable(target);
      if (st != ERROR_SUCCESS) return st;
    }
  } else {
    KeyIdentity identity;
    st = platform::registry::ProbeKey(target, identity);
    if (st == ERROR_SUCCESS && target.identity && !(*target.identity == identity)) {
      return ERROR_KEY_DELETED;
    }
    if (st == ERROR_SUCCESS) {
      target.identity = identity;
      if (platform::registry::WantsWrite(target.access)) {
        st = CheckWritable(target);
        if (st != ERROR_SUCCESS) return st;
      }
      if (disposition != nullptr) *disposition = outcome;
      return Publish(std::move(target), result);
    }
    if (st != ERROR_FILE_NOT_FOUND) return st;
    if (!platform::registry::IsPredefinedKey(key) && !parent->usersRoot &&
        !platform::registry::HasAccess(*parent, KEY_CREATE_SUB_KEY)) {
      return ERROR_ACCESS_DENIED;
    }
    WriteSession session;
    st = session.Begin(*target.hive);
    if (st != ERROR_SUCCESS) return st;
    // The parent handle's own key must still be the one it was opened on.
    std::size_t known = 0;
    UniqueFd current;
    if (!parent->usersRoot && !parent->names.empty()) {
      st = OpenInSession(*parent, session, current);
      known = parent->names.size();
    } else {
      int fd = fcntl(session.RootFd(), F_DUPFD_CLOEXEC, 0);
      current.Reset(fd);
      st = fd >= 0 ? ERROR_SUCCESS : ERROR_CANTOPEN;
    }
    if (st != ERROR_SUCCESS) return st;
    for (std::size_t i = known; i < target.names.size(); ++i) {
      UniqueFd next;
      bool created = false;
      st = platform::registry::CreateSubKey(*target.hive, current.Get(), target.names[i], next,
                                            created);
      if (st != ERROR_SUCCESS) return st;
      if (created) outcome = REG_CREATED_NEW_KEY;
      current = std::move(next);
    }
    KeyIdentity made;
    if (!platform::registry::IdentityOf(current.Get(), made)) return ERROR_CANTOPEN;
    target.identity = made;
  }
  if (disposition != nullptr) *disposition = outcome;
  return Publish(std::move(target), result);
}

LSTATUS RegCloseKey(HKEY key) {
  if (platform::registry::IsPredefinedKey(key)) return ERROR_SUCCESS;
  auto object = platform::registry::UnregisterKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  platform::registry::CancelNotifications(object.get());
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
  return platform::registry::LookupKey(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace {

// Deletes `subKey` of `key` (the key itself when empty): a whole tree, or one
// key without sub-keys.
LSTATUS DeleteKey(HKEY key, const wchar_t* subKey, bool tree) {
  std::shared_ptr<KeyObject> parent;
  KeyObject target;
  LSTATUS st = ParseTarget(key, subKey, parent, target);
  if (st != ERROR_SUCCESS) return st;
  if (target.usersRoot || target.names.empty()) return ERROR_ACCESS_DENIED;
  WriteSession session;
  st = session.Begin(*target.hive);
  if (st != ERROR_SUCCESS) return st;
  UniqueFd current;
  std::size_t known = 0;
  if (!parent->usersRoot && !parent->names.empty()) {
    // Checks that the handle's key was not deleted under it.
    st = OpenInSession(*parent, session, current);
    if (st != ERROR_SUCCESS) return st;
    known = parent->names.size();
  }
  std::vector<std::wstring> above(target.names.begin(), target.names.end() - 1);
  if (known > above.size()) {
    // Deleting the handle's own key: reopen from its parent.
    current.Reset();
    known = 0;
  }
  if (!current.Valid()) {
    int fd = fcntl(session.RootFd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return ERROR_CANTOPEN;
    current.Reset(fd);
  }
  for (std::size_t i = known; i < above.size(); ++i) {
    UniqueFd next;
    st = platform::registry::OpenSubKey(current.Get(), above[i], next);
    if (st != ERROR_SUCCESS) return st;
    current = std::move(next);
  }
  return platform::registry::RemoveSubKey(current.Get(), target.names.back(), tree);
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false);
}

LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subKey, REGSAM, DWORD) {
  return RegDeleteKeyW(key, subKey);
}

LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* subKey) {
  if (subKey != nullptr && *subKey != L'\0') return DeleteKey(key, subKey, true);
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  // Emptying a whole hive in one call is never what a caller meant.
  if (object->usersRoot || object->names.empty()) return ERROR_ACCESS_DENIED;
  WriteSession session;
  LSTATUS st = session.Begin(*object->hive);
  if (st != ERROR_SUCCESS) return st;
  UniqueFd fd;
  st = OpenInSession(*object, session, fd);
  if (st != ERROR_SUCCESS) return st;
  return platform::registry::ClearKey(fd.Get());
}
