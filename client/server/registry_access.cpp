#include "client/server/registry_access.h"

#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/registry/key_handle.h"

namespace client::server {

std::wstring MemberKey() {
  return std::wstring(kProductKey) + L"\\Members\\" + platform::registry::SidOfUid(platform::folders::CurrentUid());
}

namespace {

constexpr REGSAM kWriteAccess = KEY_ALL_ACCESS | KEY_WOW64_32KEY;
constexpr REGSAM kReadAccess = KEY_QUERY_VALUE | KEY_WOW64_32KEY;
// The provider-mode marker is read into a buffer of this size.
constexpr DWORD kMarkerBytes = 16;

HKEY OpenForRead(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, kReadAccess, &opened) != ERROR_SUCCESS) return nullptr;
  return opened;
}

HKEY CreateForWrite(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kWriteAccess, nullptr, &opened,
                      nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return opened;
}

bool SetValue(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type, const void* data,
              DWORD bytes) {
  HKEY opened = CreateForWrite(root, key);
  if (opened == nullptr) return false;
  const bool ok =
      RegSetValueExW(opened, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
  RegCloseKey(opened);
  return ok;
}

}  // namespace

namespace direct {

bool CreateKey(HKEY root, const std::wstring& key) {
  HKEY opened = CreateForWrite(root, key);
  if (opened == nullptr) return false;
  RegCloseKey(opened);
  return true;
}

bool SetDword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value) {
  return SetValue(root, key, name, REG_DWORD, &value, sizeof value);
}

bool SetString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  return SetValue(root, key, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool DeleteValue(HKEY root, const std::wstring& key, const std::wstring& name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, kWriteAccess, &opened) != ERROR_SUCCESS) return false;
  const bool ok = RegDeleteValueW(opened, name.c_str()) == ERROR_SUCCESS;
  RegCloseKey(opened);
  return ok;
}

bool DeleteKey(HKEY root, const std::wstring& key) {
  return RegDeleteKeyExW(root, key.c_str(), KEY_WOW64_32KEY, 0) == ERROR_SUCCESS;
}

}  // namespace direct

std::wstring ReadRegString(HKEY root, const std::wstring& key, const std::wstring& name,
                           const std::wstring& defaultText) {
  HKEY opened = OpenForRead(root, key);
  if (opened == nullptr) return defaultText;
  DWORD type = REG_NONE;
  DWORD bytes = 0;
  LSTATUS status = RegQueryValueExW(opened, name.c_str(), nullptr, &type, nullptr, &bytes);
  std::vector<wchar_t> data;
  // The value may grow between the two reads; a few tries settle it.
  for (int tries = 0; status == ERROR_SUCCESS && bytes > 0 && tries < 4; ++tries) {
    data.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    status = RegQueryValueExW(opened, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (status != ERROR_MORE_DATA) {
      bytes = size;
      break;
    }
    bytes = size;
    status = ERROR_SUCCESS;
  }
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS || bytes == 0 || data.empty()) return defaultText;
  data.back() = L'\0';
  return std::wstring(data.data());
}

DWORD ReadRegDword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD defaultNumber) {
  HKEY opened = OpenForRead(root, key);
  if (opened == nullptr) return defaultNumber;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  const LSTATUS status =
      RegQueryValueExW(opened, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(opened);
  return status == ERROR_SUCCESS && size == sizeof value ? value : defaultNumber;
}

bool UseRegistryHandler(HKEY root, const NrvBKWCore::IRegistryHandler* handler) {
  if (root != HKEY_LOCAL_MACHINE || handler == nullptr) return false;
  HKEY opened = OpenForRead(HKEY_LOCAL_MACHINE, kGuidKey);
  if (opened == nullptr) return true;
  BYTE marker[kMarkerBytes] = {};
  DWORD size = sizeof marker;
  const LSTATUS status = RegQueryValueExW(opened, L"1", nullptr, nullptr, marker, &size);
  RegCloseKey(opened);
  return status != ERROR_SUCCESS;
}

void CreateRegKey(HKEY root, const std::wstring& key, NrvBKWCore::IRegistryHandler* handler) {
  if (UseRegistryHandler(root, handler)) {
    handler->CreateKey(root, key.c_str());
  } else {
    direct::CreateKey(root, key);
  }
}

void WriteRegDword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value,
                   NrvBKWCore::IRegistryHandler* handler) {
  if (UseRegistryHandler(root, handler)) {
    handler->SetDwordValue(root, key.c_str(), name.c_str(), value);
  } else {
    direct::SetDword(root, key, name, value);
  }
}

void WriteRegString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value,
                    NrvBKWCore::IRegistryHandler* handler) {
  if (UseRegistryHandler(root, handler)) {
    handler->SetStringValue(root, key.c_str(), name.c_str(), value.c_str());
  } else {
    direct::SetString(root, key, name, value);
  }
}

void DeleteRegValue(HKEY root, const std::wstring& key, const std::wstring& name,
                    NrvBKWCore::IRegistryHandler* handler) {
  if (UseRegistryHandler(root, handler)) {
    handler->DeleteValue(root, key.c_str(), name.c_str());
  } else {
    direct::DeleteValue(root, key, name);
  }
}

void DeleteRegKey(HKEY root, const std::wstring& key, NrvBKWCore::IRegistryHandler* handler) {
  if (UseRegistryHandler(root, handler)) {
    handler->DeleteKey(root, key.c_str());
  } else {
    direct::DeleteKey(root, key);
  }
}

}  // namespace client::server
