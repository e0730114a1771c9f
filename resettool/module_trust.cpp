#include "resettool/module_trust.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/folders/known_folders.h"
#include "platform/library/module.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/trust_roots.h"
#include "resettool/class_objects.h"
#include "resettool/com_types.h"

namespace resettool {
namespace {

namespace fs = std::filesystem;

// Checks run one at a time, as the process's one trust checker does.
std::mutex g_trustLock;

}  // namespace

DWORD IsTrustedModuleFile(const std::wstring& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(g_trustLock);
  const auto roots = platform::signing::TrustRoots::FromPemFile(platform::folders::TrustRootFile());
  return platform::signing::VerifySignedFile(fs::path(path), roots) == S_OK ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD CheckModuleFile(const std::wstring& path) {
  std::error_code error;
  if (path.empty() || !fs::exists(fs::path(path), error) || fs::is_directory(fs::path(path), error)) {
    return ERROR_FILE_NOT_FOUND;
  }
  return IsTrustedModuleFile(path);
}

DWORD FindModuleOfAddress(const void* address, std::wstring* path) {
  if (address == nullptr || path == nullptr) return ERROR_INVALID_PARAMETER;
  const HMODULE module = platform::library::ModuleFromAddress(address);
  if (module == nullptr) return ERROR_ACCESS_DENIED;
  *path = platform::library::ModuleFileName(module);
  return path->empty() ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

DWORD CheckModuleOfAddress(const void* address) {
  std::wstring path;
  const DWORD found = FindModuleOfAddress(address, &path);
  if (found != ERROR_SUCCESS) return found;
  return CheckModuleFile(path);
}

DWORD CheckObjectServer(IUnknown* object) {
  if (object == nullptr) return ERROR_INVALID_PARAMETER;
  // The object's first word is its method table; its first entry is the
  // address of the first method.
  void* const* table = *reinterpret_cast<void* const* const*>(object);
  if (table == nullptr || table[0] == nullptr) return ERROR_INVALID_PARAMETER;
  return CheckModuleOfAddress(table[0]);
}

HRESULT CreateVerifiedInstance(const CLSID& clsid, IUnknown* /*outer*/, DWORD context, const IID& iid, void** object,
                               bool verify) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  ComPtr<IServerClassObject> classObject;
  HRESULT hr = GetClassObject(clsid, context, IID_IServerClassObject, classObject.OutVoid());
  if (hr < 0) return verify && IsSignatureRefusal(hr) ? E_ACCESSDENIED : hr;
  if (!classObject) return E_FAIL;
  if (verify && CheckObjectServer(classObject.get()) != ERROR_SUCCESS) return E_ACCESSDENIED;
  return classObject->CreateInstance(iid, object);
}

}  // namespace resettool
