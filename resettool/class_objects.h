// Where the reset tool gets the earlier product's class objects: the server
// module registered for a class id (the default value of HKLM
// "Software\Classes\CLSID\<class id>\InprocServer32" names its file), loaded only
// after the suite's signature check over the same open file, then asked
// through its "DllGetClassObject" export. A module that fails the check is
// never loaded. Loaded servers stay loaded for the life of the process, as
// the objects they hand out may outlive any one call.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace resettool {

inline constexpr const wchar_t* kClassesKey = L"Software\\Classes\\CLSID";
inline constexpr const wchar_t* kInprocServerSubkey = L"InprocServer32";

// "{7EB483B0-414C-4B45-A46C-CF4620531F8F}".
std::wstring GuidText(const GUID& guid);

// The class object of `clsid` asked for `iid`. REGDB_E_CLASSNOTREG when no
// module is registered; the signature check's result (TRUST_E_*, CERT_E_*)
// when the module is refused; the loader's or the export's error otherwise.
HRESULT GetClassObject(const CLSID& clsid, DWORD context, const IID& iid, void** object);

inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

// True for the results of a refused signature.
bool IsSignatureRefusal(HRESULT result);

}  // namespace resettool
