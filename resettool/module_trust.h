// The trust check of the code behind an object: the module file that holds
// an object's first method must carry the suite's signature, chaining to the
// install's trusted roots (platform/signing), before the tool uses anything
// the object makes.
#pragma once

#include <string>

#include "platform/base/win_types.h"

struct IUnknown;

namespace resettool {

// 0 when trusted; ERROR_ACCESS_DENIED (5) when not; 87 for an empty path.
DWORD IsTrustedModuleFile(const std::wstring& path);
// ERROR_FILE_NOT_FOUND (2) for a missing path or a folder, else
// IsTrustedModuleFile.
DWORD CheckModuleFile(const std::wstring& path);
// The file of the module holding `address`: 0; 5 when no module holds it;
// 87 for a null address or output.
DWORD FindModuleOfAddress(const void* address, std::wstring* path);
DWORD CheckModuleOfAddress(const void* address);
// The check of the module behind the object's first method; 87 for a null
// object or method table.
DWORD CheckObjectServer(IUnknown* object);

// Makes an object through its class object. With `verify`, the class
// object's own module must pass CheckObjectServer, and a server module that
// the signature check refused gives E_ACCESSDENIED (0x80070005) too.
// E_POINTER for a null `object`.
HRESULT CreateVerifiedInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** object,
                               bool verify);

}  // namespace resettool
