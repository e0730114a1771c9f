#include "common/loader/platform_library_loader.h"

#include <filesystem>
#include <new>
#include <vector>

#include "common/loader/module_names.h"
#include "platform/debug/output_debug_string.h"
#include "platform/folders/known_folders.h"
#include "platform/library/module.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/trust_roots.h"
#include "platform/text/codec.h"
#include "platform/text/wformat.h"

namespace common::loader {
namespace {

namespace fs = std::filesystem;
using platform::signing::SignedFile;
using platform::signing::TrustRoots;

constexpr wchar_t kSeparator = L'/';
// The debug text names the calling program by at most this many characters.
constexpr std::size_t kMaxProgramPathChars = 1024;

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(ERROR_FILE_NOT_FOUND);

// Names that are used exactly as given: very short ones, and those that
// start at a root ("\" or "/") or a drive ("C:").
bool GivenAsPath(std::wstring_view name) {
  return name.size() < 3 || name[0] == L'\\' || name[0] == L'/' || name[1] == L':';
}

// A checked library is loaded even when one of these is all the check found
// against it: a certificate that has expired, a revocation state that could
// not be learned, a check that the local settings refuse to make.
bool Tolerated(HRESULT trust) {
  return trust == S_OK || trust == CERT_E_REVOCATION_FAILURE || trust == CRYPT_E_SECURITY_SETTINGS ||
         trust == CERT_E_EXPIRED;
}

fs::path ToPath(const std::wstring& path) { return fs::path(platform::text::WideToUtf8(path)); }

// Opens `path` into `file` and checks its signature; the file stays open so
// that the bytes checked are the bytes loaded.
HRESULT Check(const std::wstring& path, const TrustRoots& roots, SignedFile* file) {
  const HRESULT opened = file->Open(ToPath(path));
  if (opened != S_OK) return opened;
  return file->Verify(roots);
}

std::wstring CurrentFolder() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::wstring() : platform::text::Utf8ToWide(cwd.string());
}

HRESULT GetInterface(std::wstring_view name, const char* interfaceName, void** object, HMODULE module) {
  if (name.size() >= kMaxLibraryNameChars) return static_cast<HRESULT>(ERROR_INVALID_PARAMETER);
  const bool givenAsPath = GivenAsPath(name);
  const std::wstring fileName = PlatformFileName(name);

  std::wstring path;
  if (givenAsPath) {
    path = fileName;
  } else if (!GetPlatformLibraryPath(kInstallDirValue, fileName, &path)) {
    const std::wstring cwd = CurrentFolder();
    path = cwd.empty() ? fileName : cwd + kSeparator + fileName;
  }

  const TrustRoots roots = TrustRoots::FromPemFile(platform::folders::TrustRootFile());
  SignedFile file;
  HRESULT trust = Check(path, roots, &file);
  if ((trust == kFileNotFound || trust == CRYPT_E_FILE_ERROR) && !givenAsPath) {
    OutputDebugStringW(
        L"NotComDllGetInterface: DLL not found in install location, looking in current directory");
    const std::wstring modulePath = platform::library::ModuleFileName(module);
    if (!modulePath.empty()) {
      const std::size_t slash = modulePath.rfind(kSeparator);
      path = slash == std::wstring::npos ? fileName : modulePath.substr(0, slash + 1) + fileName;
      file.Close();
      trust = Check(path, roots, &file);
    }
  }

  if (!Tolerated(trust)) {
    std::wstring program = platform::library::ModuleFileName(nullptr);
    if (program.size() > kMaxProgramPathChars) program.resize(kMaxProgramPathChars);
    OutputDebugStringW(
        platform::text::FormatW(L"NotComDllGetInterface: %s loading %s, WinVerifyTrust failed with %08x\n",
                                program, path, trust)
            .c_str());
    return trust;
  }

  DWORD error = ERROR_SUCCESS;
  HMODULE library = platform::library::LoadSignedLibrary(file, &error);
  file.Close();
  if (library == nullptr) {
    return static_cast<HRESULT>(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
  }
  HRESULT result = static_cast<HRESULT>(ERROR_PROC_NOT_FOUND);
  if (auto entry = reinterpret_cast<PlatformEntryPoint>(GetProcAddress(library, kEntryPointName))) {
    result = entry(interfaceName, object);
  }
  FreeLibrary(library);
  return result;
}

}  // namespace

HRESULT NotComDllGetInterface(const wchar_t* libraryName, const char* interfaceName, void** object,
                              HMODULE module) {
  if (object == nullptr) return static_cast<HRESULT>(ERROR_INVALID_PARAMETER);
  *object = nullptr;
  if (libraryName == nullptr) return static_cast<HRESULT>(ERROR_INVALID_PARAMETER);
  try {
    return GetInterface(libraryName, interfaceName, object, module);
  } catch (const std::bad_alloc&) {
    return static_cast<HRESULT>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

HRESULT LoadCheckedPlatformLibrary(const std::wstring& path, HMODULE* module) {
  if (module == nullptr) return static_cast<HRESULT>(ERROR_INVALID_PARAMETER);
  *module = nullptr;
  try {
    const std::wstring file = PlatformFileName(path);
    const TrustRoots roots = TrustRoots::FromPemFile(platform::folders::TrustRootFile());
    SignedFile signedFile;
    const HRESULT trust = Check(file, roots, &signedFile);
    if (!Tolerated(trust)) return trust;
    DWORD error = ERROR_SUCCESS;
    *module = platform::library::LoadSignedLibrary(signedFile, &error);
    if (*module == nullptr) return static_cast<HRESULT>(error != ERROR_SUCCESS ? error : ERROR_MOD_NOT_FOUND);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return static_cast<HRESULT>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

bool GetPlatformLibraryPath(const wchar_t* valueName, std::wstring_view libraryName, std::wstring* path) {
  HKEY key = OpenKeyForRead(HKEY_LOCAL_MACHINE, kPlatformKey);
  if (key == nullptr) return false;
  DWORD type = REG_NONE;
  DWORD bytes = 0;
  std::vector<wchar_t> data;
  LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &bytes);
  // The value may change between the two reads; a few tries settle it.
  for (int tries = 0; status == ERROR_SUCCESS && tries < 4; ++tries) {
    data.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (status != ERROR_MORE_DATA) break;
    bytes = size;
    status = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || data.empty()) return false;
  data.back() = L'\0';
  std::wstring folder(data.data());  // up to the first terminator
  *path = folder + kSeparator + std::wstring(libraryName);
  return true;
}

HKEY OpenKeyForRead(HKEY root, const wchar_t* subKey) {
  if (root == nullptr) return nullptr;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

}  // namespace common::loader
