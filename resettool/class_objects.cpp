#include "resettool/class_objects.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "common/loader/platform_library_loader.h"
#include "platform/library/module.h"
#include "platform/registry/reg_key.h"
#include "resettool/com_types.h"

namespace resettool {
namespace {

std::mutex g_loadedLock;

// Kept loaded until the process ends, like any in-process server.
void KeepLoaded(HMODULE module) {
  static std::vector<HMODULE>* loaded = new std::vector<HMODULE>();
  std::lock_guard<std::mutex> hold(g_loadedLock);
  loaded->push_back(module);
}

}  // namespace

std::wstring GuidText(const GUID& guid) {
  wchar_t text[40];
  std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

bool IsSignatureRefusal(HRESULT result) {
  const auto code = static_cast<std::uint32_t>(result);
  return (code & 0xFFFF0000u) == 0x800B0000u || (code & 0xFFFF0000u) == 0x80090000u;
}

HRESULT GetClassObject(const CLSID& clsid, DWORD /*context*/, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  platform::registry::RegKey key;
  const std::wstring path = std::wstring(kClassesKey) + L"\\" + GuidText(clsid) + L"\\" + kInprocServerSubkey;
  std::wstring module;
  if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS || key.QueryString(L"", module) != ERROR_SUCCESS ||
      module.empty()) {
    return REGDB_E_CLASSNOTREG;
  }
  HMODULE library = nullptr;
  const HRESULT loaded = common::loader::LoadCheckedPlatformLibrary(module, &library);
  if (loaded != S_OK) {
    if (loaded > 0) return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(loaded) & 0xFFFF));
    return loaded;
  }
  KeepLoaded(library);
  auto entry = reinterpret_cast<ClassObjectEntryPoint>(GetProcAddress(library, kClassObjectEntryPoint));
  if (entry == nullptr) return static_cast<HRESULT>(0x8007007Fu);  // ERROR_PROC_NOT_FOUND
  return entry(clsid, iid, object);
}

}  // namespace resettool
