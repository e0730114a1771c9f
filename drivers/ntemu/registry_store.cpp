#include "drivers/ntemu/registry_store.h"

#include "platform/registry/winreg.h"

namespace ntemu::store {
namespace {
Result FromLStatus(LSTATUS status) {
  switch (status) {
    case ERROR_SUCCESS: return Result::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Result::NotFound;
    case ERROR_ACCESS_DENIED: return Result::AccessDenied;
    case ERROR_INVALID_PARAMETER: return Result::InvalidParameter;
    case ERROR_INVALID_HANDLE: return Result::InvalidHandle;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return Result::NoMemory;
    default: return Result::Other;
  }
}
HKEY AsKey(Key key) { return static_cast<HKEY>(key); }
}  // namespace

Key MachineRoot() { return HKEY_LOCAL_MACHINE; }
Key UsersRoot() { return HKEY_USERS; }

Result Open(Key root, const std::wstring& sub, std::uint32_t access, Key& out) {
  HKEY opened = nullptr;
  Result result = FromLStatus(RegOpenKeyExW(AsKey(root), sub.c_str(), 0, access, &opened));
  out = opened;
  return result;
}

Result Create(Key root, const std::wstring& sub, std::uint32_t options, std::uint32_t access, Key& out,
              bool& created) {
  HKEY opened = nullptr;
  DWORD disposition = 0;
  Result result = FromLStatus(
      RegCreateKeyExW(AsKey(root), sub.c_str(), 0, nullptr, options, access, nullptr, &opened, &disposition));
  out = opened;
  created = disposition == REG_CREATED_NEW_KEY;
  return result;
}

Result Query(Key key, const std::wstring& name, std::uint32_t& type, std::vector<std::uint8_t>& data) {
  DWORD storedType = 0;
  DWORD bytes = 0;
  LSTATUS status = RegQueryValueExW(AsKey(key), name.c_str(), nullptr, &storedType, nullptr, &bytes);
  if (status != ERROR_SUCCESS) return FromLStatus(status);
  data.assign(bytes, 0);
  status = RegQueryValueExW(AsKey(key), name.c_str(), nullptr, &storedType, data.data(), &bytes);
  if (status != ERROR_SUCCESS) return FromLStatus(status);
  data.resize(bytes);
  type = storedType;
  return Result::Ok;
}

Result Set(Key key, const std::wstring& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
  return FromLStatus(
      RegSetValueExW(AsKey(key), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())));
}

void Close(Key key) {
  if (key != nullptr) RegCloseKey(AsKey(key));
}

}  // namespace ntemu::store
