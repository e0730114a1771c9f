// The one road to the security platform's libraries: find the library, check
// its signature, load it, ask its entry point for an interface object by
// name, and drop the loader's own reference again.
//
// Where the library is looked for (a name given as a path is used exactly as
// given, with none of this):
//   1. the platform's install folder, from the registry value kInstallDirValue
//      under HKEY_LOCAL_MACHINE kPlatformKey; without that value, the current
//      folder;
//   2. when the file is missing there, once more in the folder of `module`
//      (the program's own folder for null).
// Names are Windows-style and mapped to this system's file names
// (module_names.h): "nrvqmxa.dll" is the file "libnrvqmxa.so".
//
// The signature is the suite's detached signature "<file>.sig" (see
// platform/signing/detached_signature.h), checked against the install's
// trusted roots (platform::folders::TrustRootFile()) over the same open file
// that is then loaded. Nothing is cached: every call looks up, checks and
// loads again. Any thread may call at any time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/registry/winreg.h"

namespace common::loader {

inline constexpr const wchar_t* kPlatformKey = L"Software\\Norvane\\Granite";
inline constexpr const wchar_t* kInstallDirValue32 = L"szInstallDir32";
inline constexpr const wchar_t* kInstallDirValue64 = L"szInstallDir64";
// The suite's programs are 64-bit.
inline constexpr const wchar_t* kInstallDirValue = kInstallDirValue64;

// Names of this many characters or more are refused.
inline constexpr std::size_t kMaxLibraryNameChars = 260;

// The entry point every platform library exports, and its form: it fills
// `*object` and returns 0, or returns an error.
inline constexpr const char* kEntryPointName = "NotComDllGetInterface";
using PlatformEntryPoint = HRESULT (*)(const char* interfaceName, void** object);

// Asks the library `libraryName` (a bare name such as L"nrvqmxa.dll", or a
// path) for the interface `interfaceName`, passed on unchanged. `*object` is
// set to null first and filled only by the library. The library is released
// before the return; a library whose objects must outlive that stays loaded
// by its own means (it is linked never to be unloaded).
//
// Results:
//   0                          the entry point returned 0
//   ERROR_INVALID_PARAMETER    name of kMaxLibraryNameChars or more, or a null
//                              name or `object`
//   ERROR_NOT_ENOUGH_MEMORY    memory ran out
//   ERROR_FILE_NOT_FOUND, CRYPT_E_FILE_ERROR
//                              the file is missing or unreadable (after the
//                              second look, for a bare name)
//   TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST, CERT_E_UNTRUSTEDROOT, ...
//                              the signature is refused; the library is never
//                              loaded. An expired certificate is accepted.
//   ERROR_MOD_NOT_FOUND        the file could not be loaded
//   ERROR_PROC_NOT_FOUND       the library has no entry point
//   anything else              the entry point's own result
// The two debug texts of a search go to the debug output
// (platform/debug/output_debug_string.h): "NotComDllGetInterface: DLL not
// found in install location, looking in current directory" before the second
// look, and "NotComDllGetInterface: <program> loading <path>, WinVerifyTrust
// failed with <result as 8 hex digits>\n" when the signature is refused.
HRESULT NotComDllGetInterface(const wchar_t* libraryName, const char* interfaceName, void** object,
                              HMODULE module);

// Loads the library file at `path` (a Windows-style name such as
// ".../nvutil.dll" is mapped as above) after the same signature check, for
// the platform's libraries that are asked by their own exports rather than
// through the entry point. On 0 `*module` holds the library, which the caller
// frees with FreeLibrary; otherwise it is null and the result is one of those
// of NotComDllGetInterface.
HRESULT LoadCheckedPlatformLibrary(const std::wstring& path, HMODULE* module);

// The library's path in the platform's install folder: the registry value
// `valueName` under HKEY_LOCAL_MACHINE kPlatformKey (read up to its first
// terminator, of whatever type, nothing expanded), "/" and `libraryName`.
// False, with `*path` untouched, when the value cannot be read.
bool GetPlatformLibraryPath(const wchar_t* valueName, std::wstring_view libraryName, std::wstring* path);

// Opens a key for reading (KEY_READ in the 32-bit view); null when `root` is
// null or the key cannot be opened. The caller closes it with RegCloseKey.
HKEY OpenKeyForRead(HKEY root, const wchar_t* subKey);

}  // namespace common::loader
